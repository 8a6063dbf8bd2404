// Uploads, downloads and server documents. Until the transfer client is wired in, every one of
// them fails the way a failed server request does, so the page never mistakes it for success.
#include "root_object.h"

namespace {

const char kNoTransfer[] = "Transfers to the web server are not available";

}  // namespace

#define LARKSPUR_TRANSFER_UNAVAILABLE(method)                                    \
    void RootScriptableObject::method(Json::Value&, Json::Value&)                \
    {                                                                            \
        failServerReply(std::string(), kNoTransfer);                             \
    }

LARKSPUR_TRANSFER_UNAVAILABLE(putFiles)
LARKSPUR_TRANSFER_UNAVAILABLE(putFiles2)
LARKSPUR_TRANSFER_UNAVAILABLE(putFilesFind)
LARKSPUR_TRANSFER_UNAVAILABLE(putFilesChoose)
LARKSPUR_TRANSFER_UNAVAILABLE(getFiles)
LARKSPUR_TRANSFER_UNAVAILABLE(getFilesChoose)
LARKSPUR_TRANSFER_UNAVAILABLE(getFilesChooseEx)
LARKSPUR_TRANSFER_UNAVAILABLE(openFileChoose)
LARKSPUR_TRANSFER_UNAVAILABLE(openTextDocument)
LARKSPUR_TRANSFER_UNAVAILABLE(saveDocumentChoose)
LARKSPUR_TRANSFER_UNAVAILABLE(saveDocument)
