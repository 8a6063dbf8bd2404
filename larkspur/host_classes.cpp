#include "host_main.h"

#include "msg_dispatcher.h"
#include "register_classes.h"
#include "http_request.h"

// The classes a page can create in larkspur, by name (compared exactly). Each entry says how to
// construct the object from the create message and, optionally, how to open it afterwards.
void registerLarkspurClasses()
{
    registerFileObjectClasses();
    // A shutdown message drops the certificate source HTTPS requests share, so the next request
    // reads the CA bundle and the client certificate again.
    addShutdownAction(releaseCachedCertificates);
}
