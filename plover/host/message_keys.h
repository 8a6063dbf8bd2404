#pragma once

#include "wire_protocol.h"

namespace plover {

// How plover speaks the wire protocol: compact messages, each chunk message on a line of its own.
inline constexpr wire::WireDialect kPloverWire{
    msgtext::Layout::Compact,
    /*chunkLineEnd=*/true,
    wire::kFrameLimit,
    wire::ChunkPlan::Measured,
    /*chunkTarget=*/0x80000,
    /*eventType=*/-1,
    /*callToPageType=*/-1,
};

// plover's names for the shared member names.
inline constexpr const char* kKeyType = kNameType;
inline constexpr const char* kKeyClsId = kNameClsId;
inline constexpr const char* kKeyQueryId = kNameQueryId;
inline constexpr const char* kKeyClsName = kNameClsName;
inline constexpr const char* kKeyRetVal = kNameRetVal;
inline constexpr const char* kKeyParams = kNameParams;
inline constexpr const char* kKeyErrorNum = kNameErrorNum;
inline constexpr const char* kKeyErrorDescr = kNameErrorDescr;
inline constexpr const char* kKeyVersion = kNameVersion;
inline constexpr const char* kKeyUserAgent = kNameUserAgent;
inline constexpr const char* kKeyMethods = kNameMethods;
inline constexpr const char* kKeyProperties = kNameProperties;
inline constexpr const char* kKeyWritableProperties = kNameWritableProperties;
inline constexpr const char* kKeyProperty = kNamePropName;
inline constexpr const char* kKeyValue = kNamePropValue;
inline constexpr const char* kKeyMethod = kNameMethName;
inline constexpr const char* kKeyCreate = kNameCreate;
inline constexpr const char* kKeyDestroy = kNameDestroy;
inline constexpr const char* kKeyNum = kNameChunkNum;
inline constexpr const char* kKeyCount = kNameChunkCount;
inline constexpr const char* kKeyChunk = kNameChunkData;
inline constexpr const char* kKeyEnvironment = kNameEnvironment;
inline constexpr const char* kKeyMethodPermissionRequests = kNameMethodPermissionRequests;
inline constexpr const char* kKeyContext = kNameContext;

}  // namespace plover
