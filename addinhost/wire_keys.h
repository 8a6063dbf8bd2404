#pragma once
// Message keys and message types of the add-in host's wire protocol; every key is spelled once.

namespace addin {

extern const char* const kNameType;
extern const char* const kNameClsId;
extern const char* const kNameDestroy;
extern const char* const kNameQueryId;
extern const char* const kNameClsName;
extern const char* const kNameRetVal;
extern const char* const kNameParams;
extern const char* const kNameErrorNum;
extern const char* const kNameErrorDescr;
extern const char* const kNameVersion;
extern const char* const kNameUserAgent;
extern const char* const kNameMethods;
extern const char* const kNameProperties;
extern const char* const kNameWritableProperties;
extern const char* const kNamePropName;
extern const char* const kNamePropValue;
extern const char* const kNameMethName;
extern const char* const kNameCreate;
extern const char* const kNameData;
extern const char* const kNameChunkNum;
extern const char* const kNameChunkCount;
extern const char* const kNameChunkData;
extern const char* const kNameNameSet;
extern const char* const kNameAddIn;
extern const char* const kNameAddInAutoFill;
extern const char* const kNameAddInnMethods;
extern const char* const kNameAddInnMethodsActual;
extern const char* const kNameAddInnMethodnName;
extern const char* const kNameAddInnMethodnParams;
extern const char* const kNameAddInnMethodHasRet;
extern const char* const kNameAddInnMethodParamNum;
extern const char* const kNameAddInnMethodParamDef;
extern const char* const kNameAddInnProps;
extern const char* const kNameAddInnPropsActual;
extern const char* const kNameAddInPropName;
extern const char* const kNameAddInPropRedable;
extern const char* const kNameAddInPropWritable;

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
    kMsgEvent = 15,
    kMsgChunk = 17,
};

}  // namespace addin
