#pragma once

#include <functional>
#include <memory>
#include <string>

#include "certificates.h"

// Test programs answer a certificate file's password request themselves instead of through the
// certificate-password dialog; the hosts always ask the user.
using CertificatePasswordSourceMaker =
    std::function<std::shared_ptr<inet::IPasswordCallback>(const std::string& certificatePath)>;
// The maker used from now on; null: the dialog again.
void setCertificatePasswordSourceMaker(CertificatePasswordSourceMaker maker);
