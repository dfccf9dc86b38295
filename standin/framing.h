// The stand-in's own HTTP/1.1 framing. It is written by hand so that a fault can put exact bytes
// on the wire: wrong or repeated lengths, chunked or compressed bodies, cut bodies, stalls.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "standin/faults.h"
#include "standin/rest.h"

namespace standin {

// Reads one request from conn, with what is left over in buf. An empty method with no error means
// the client closed the connection between requests.
base::Result<RestRequest> ReadRequest(base::net::Conn& conn, std::string& buf);

// Moves the answer's shared content into its body (for a rewrite of the bytes).
base::Error InlineContent(Answer& answer);

// Writes answer to req, shaped by fault when there is one; stalls end early when stop ends.
// False when the connection must be closed afterwards (or could not be written).
bool WriteAnswer(base::net::Conn& conn, const RestRequest& req, Answer answer, const Fault* fault,
                 const base::Context& stop);

}  // namespace standin
