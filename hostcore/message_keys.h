#pragma once

// Message types of the native-messaging protocol (the integer under "type").
enum MessageType : int {
    kMsgInit = 0,
    kMsgInitReply = 1,
    kMsgCall = 2,
    kMsgCallReply = 3,
    kMsgCreate = 4,
    kMsgDescription = 5,
    kMsgSetProperty = 6,
    kMsgGetProperty = 8,
    kMsgPropertyValue = 9,
    kMsgRelease = 10,
    kMsgError = 11,
    kMsgShutdown = 12,
    kMsgEvent = 13,
    kMsgCallNoReply = 14,
    kMsgCallToPage = 15,
    kMsgChunk = 17,
};

// Message keys.
extern const char* const kNameType;
extern const char* const kNameClsId;
extern const char* const kNameDestroy;
extern const char* const kNameCreate;
extern const char* const kNameParams;
extern const char* const kNameMethName;
extern const char* const kNameRetVal;
extern const char* const kNameProperties;
extern const char* const kNameWritableProperties;
extern const char* const kNameMethods;
extern const char* const kNameClsName;
extern const char* const kNamePropName;
extern const char* const kNamePropValue;
extern const char* const kNameQueryId;
extern const char* const kNameTrackId;
extern const char* const kNameErrorNum;
extern const char* const kNameErrorDescr;
extern const char* const kNameVersion;
extern const char* const kNameUserAgent;
extern const char* const kNameEnvironment;
extern const char* const kNameMethodPermissionRequests;
extern const char* const kNameContext;
extern const char* const kNameChunkData;
extern const char* const kNameChunkCount;
extern const char* const kNameChunkNum;
