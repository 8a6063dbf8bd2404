#pragma once

#include <string>

#include "question_text.h"

namespace plover {

// The questions asked before an operation touches the user's files, private key or certificate
// stores.
enum ConfirmationPrompt : int {
    kPromptSignFB = 0,
    kPromptSignBF,
    kPromptSignFF,
    kPromptDecryptFB,
    kPromptDecryptBF,
    kPromptDecryptFF,
    kPromptEncryptFB,
    kPromptEncryptBF,
    kPromptEncryptFF,
    kPromptCheckSignatureFB,
    kPromptCheckSignatureBF,
    kPromptCheckSignatureFF,
    kPromptGetCertificatesF,
    kPromptCtorCertificateFile,
    kPromptDoExportFile,
    kPromptSignEx,
    kPromptCheckSignatureEx,
    kPromptEnhanceSignatureFB,
    kPromptEnhanceSignatureBF,
    kPromptEnhanceSignatureFF,
    kPromptAddArchiveTimestampFB,
    kPromptAddArchiveTimestampBF,
    kPromptAddArchiveTimestampFF,
    kPromptGetCryptoSignaturesContainerF,
    kPromptCheckSignatureF,
    kPromptCheckForDataInSignatureF,
    kPromptGetDataFromSignatureBF,
    kPromptGetDataFromSignatureFB,
    kPromptGetDataFromSignatureFF,
    kPromptImportCertificate,  // the certificate, then the store
    kPromptDeleteCertificate,  // the certificate, then the store
    kPromptCount
};

// The locale name that picks the dialog language ("en" until the page sets one).
extern std::u16string g_dialogLocale;

struct PromptTexts {
    std::u16string title;
    std::u16string question;
};

// The title and question for `id` in the language `locale` names, with the files put in place of
// the "%s" placeholders as the dialog shows them (questionText). Unknown locale names get English;
// a text a language lacks falls back to the English one.
// A page's name or path as a question shows it (hostcore's rule for every host's questions).
using core::kShownUnits;
using core::questionText;

PromptTexts buildPrompt(const std::u16string& locale, int id, const char16_t* file1, const char16_t* file2);

// Asks the user; true only for Yes, or at once when the page asked the user itself.
bool confirmOperation(int id, const char16_t* file1, const char16_t* file2);

// Whether dialogs can be shown (GTK found a display at start-up).
void setDialogsAvailable(bool available);

}  // namespace plover
