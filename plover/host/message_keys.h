#pragma once

namespace plover {

// The member names of plover's messages.
constexpr const char* kKeyType = "type";
constexpr const char* kKeyClsId = "cls_id";
constexpr const char* kKeyQueryId = "query_id";
constexpr const char* kKeyClsName = "cls_name";
constexpr const char* kKeyRetVal = "retVal";
constexpr const char* kKeyParams = "params";
constexpr const char* kKeyErrorNum = "error_num";
constexpr const char* kKeyErrorDescr = "error_descr";
constexpr const char* kKeyVersion = "version";
constexpr const char* kKeyUserAgent = "userAgent";
constexpr const char* kKeyMethods = "methods";
constexpr const char* kKeyProperties = "properties";
constexpr const char* kKeyWritableProperties = "writable_properties";
constexpr const char* kKeyProperty = "property";
constexpr const char* kKeyValue = "value";
constexpr const char* kKeyMethod = "method";
constexpr const char* kKeyCreate = "create";
constexpr const char* kKeyDestroy = "destroy";
constexpr const char* kKeyNum = "num";
constexpr const char* kKeyCount = "count";
constexpr const char* kKeyChunk = "chunk";
constexpr const char* kKeyEnvironment = "environment";
constexpr const char* kKeyMethodPermissionRequests = "methodPermissionRequests";
constexpr const char* kKeyContext = "context";

}  // namespace plover
