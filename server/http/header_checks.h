#pragma once

#include <boost/beast/http/message.hpp>

namespace netcheck::server {

// The status a request is refused with from its header alone, before any
// of its body is read; 0 when the header may be served.
//
// An HTTP/1.1 request names its Host, once (400 otherwise).
//
// A Transfer-Encoding is taken only as a final `chunked` with no coding
// before it: a last coding other than chunked leaves the body's length
// unknown (400), a coding before chunked is one this server does not
// implement (501), and either way nothing after the header can be told
// apart from the next request, so the connection must end with the refusal.
int headerRefusal(const boost::beast::http::request_header<>& header);

}  // namespace netcheck::server
