#pragma once
// The members only the add-in host's messages carry, and how the host speaks the wire protocol.

#include "wire_protocol.h"

namespace addin {

extern const char* const kNameData;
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

// How the add-in host speaks the wire protocol.
inline constexpr wire::WireDialect kAddinWire{
    msgtext::Layout::Indented,
    /*chunkLineEnd=*/false,
    wire::kFrameLimit,
    wire::ChunkPlan::Counted,
    /*chunkTarget=*/1038336,
    /*eventType=*/15,
    /*callToPageType=*/-1,
};

// An event or a callback from an object to the page.
inline constexpr int kMsgEvent = kAddinWire.eventType;

}  // namespace addin
