/*
 * Defines one constant string for each key name that message code uses, such as type, class and
 * method names, properties, parameters, query and track ids, errors, version, environment and
 * chunk fields.
 */
#include "message_keys.h"

// A namespace-scope const object has internal linkage unless an extern declaration of it is
// visible here, so other files can use these names only through such a declaration.
const char* const kNameType = "type";
const char* const kNameClsId = "cls_id";
const char* const kNameDestroy = "destroy";
const char* const kNameCreate = "create";
const char* const kNameParams = "params";
const char* const kNameMethName = "method";
const char* const kNameRetVal = "retVal";
const char* const kNameProperties = "properties";
const char* const kNameWritableProperties = "writable_properties";
const char* const kNameMethods = "methods";
const char* const kNameClsName = "cls_name";
const char* const kNamePropName = "property";
const char* const kNamePropValue = "value";
const char* const kNameQueryId = "query_id";
const char* const kNameTrackId = "track_id";
const char* const kNameErrorNum = "error_num";
const char* const kNameErrorDescr = "error_descr";
const char* const kNameVersion = "version";
const char* const kNameUserAgent = "userAgent";
const char* const kNameEnvironment = "environment";
const char* const kNameMethodPermissionRequests = "methodPermissionRequests";
const char* const kNameContext = "context";
const char* const kNameChunkData = "chunk";
const char* const kNameChunkCount = "count";
const char* const kNameChunkNum = "num";
