#pragma once

// What the component's XML methods call: canonical forms, the SMEV
// transform, the SignedInfo builder and the layer's exceptions.
#include "canonicalize.h"
#include "signed_info.h"
#include "smev_transform.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"
