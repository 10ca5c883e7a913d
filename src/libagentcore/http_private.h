// Shared between the socket layer and the message layer of http; not part
// of the library's interface.
#pragma once

#include "http.h"

// Makes sure at least one received byte is buffered in the connection
// record.  1 when there is; otherwise the receive result: 0 end of stream,
// -1 failure, stop or time-out.
int http_socket_fill(http_socket_t* connection);
