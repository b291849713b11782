// How the function table is filled: from libcurl opened at run time, or from
// the libcurl linked into the executable. The build picks one of the two
// definitions (bind_opened.cpp, bind_linked.cpp).
#pragma once

#include "base/error.h"
#include "platform/curl/library.h"

namespace platform::curl::internal {

// Fills every slot of `library`, ssl_ctx_ctrl only when libcurl's TLS library
// is OpenSSL; an error naming what could not be found otherwise.
base::Error Bind(Library& library);

}  // namespace platform::curl::internal
