// File responses (file_send.cpp).
#pragma once

// The connection's socket write waits for a peer that reads slowly (the transport's
// on_write_blocked, ctx the client): a file response being written gives back its read-ahead.
void file_send_write_blocked(void* client);
