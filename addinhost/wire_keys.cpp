/*
 * Defines the JSON member names declared in wire_keys.h that only the add-in host's messages
 * carry; the strings, not the identifiers, travel on the wire.
 */
#include "wire_keys.h"

namespace addin {

const char* const kNameData = "data";
// The key text differs from the identifier, so a rename here must keep the string.
const char* const kNameNameSet = "classes_name";
const char* const kNameAddIn = "AddnInfo";
const char* const kNameAddInAutoFill = "AutoFill";
const char* const kNameAddInnMethods = "nMethods";
const char* const kNameAddInnMethodsActual = "nMethodsActual";
const char* const kNameAddInnMethodnName = "methodName";
const char* const kNameAddInnMethodnParams = "nParams";
const char* const kNameAddInnMethodHasRet = "hasRetVal";
const char* const kNameAddInnMethodParamNum = "num";
const char* const kNameAddInnMethodParamDef = "hasDefVal";
const char* const kNameAddInnProps = "nProps";
const char* const kNameAddInnPropsActual = "nPropsActual";
const char* const kNameAddInPropName = "propName";
const char* const kNameAddInPropRedable = "redable";  // spelled so on the wire
const char* const kNameAddInPropWritable = "writable";

}  // namespace addin
