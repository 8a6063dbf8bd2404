// CreateContainerAndRequestCertificate's operation, which this layer does not
// carry.

#include "crypto/crypto_api.h"

int create_container_and_request() { return 1; }
