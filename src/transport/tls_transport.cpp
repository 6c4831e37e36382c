// The TLS transport's table: its three operations, the session every accepted connection gets from
// the server's context, and the turns that the session's turn-taking hands the engine to.  It sits
// above the operations and the session, so that neither names the other's entry points.
#include "transport/tls.h"

namespace {
const tls_turns kTurns = {tls_accept_step, tls_send_turn, _ssl_recv};

void make_session(tcp_conn* conn) {
  conn->session = ssl_session_new(static_cast<SSL_CTX*>(conn->ops->shared));
  if (conn->session) conn->session->turns = &kTurns;
}

// The record goes right after (the table's destroy, at the last drop).
void free_session(tcp_conn* conn) { ssl_session_free(conn->session); }

void free_context(void* shared) { SSL_CTX_free(static_cast<SSL_CTX*>(shared)); }
}  // namespace

const transport_ops tls_transport = {
    ssl_accept,   https_send, ssl_recv,
    nullptr,       // send_file: file bytes are encrypted like any others
    make_session,  // setup
    tls_flush,     // flush
    nullptr,       // release: the session's pending work holds the record and ends on its own
    free_session,  // destroy
    free_context,  // shared_free
    nullptr,       // shared: the server's context
    true,          // handshakes
    nullptr,       // send_framed: the plaintext is staged for the engine anyway
};
