// Request parsing without sockets: a client record as accept would make it, on a server record
// that is never run, fed with http_request_parse.  Internal build only.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "http/conn.h"
#include "http/request.h"
#include "base/alloc.h"
#include "http/http_server.h"
#include "support/harness.h"

namespace pt {

struct ParserRig {
  http_server* server;
  http_client* client;
  ParserRig() {
    log_capture_start();  // keeps the debug lines off the test output
    server = zalloc<http_server>();
    list_init(&server->clients);
    list_init(&server->calls.queue);
    client = zalloc<http_client>();
    client->server = server;
    client->capture_row = -1;
    http_parser_init(&client->parser, HTTP_REQUEST);
  }
  ~ParserRig() {
    free_request(client->request);
    free(client->early_body);
    free(client->pipelined);
    free(client);
    free(server);
  }
  ParserRig(const ParserRig&) = delete;
  ParserRig& operator=(const ParserRig&) = delete;
  int32_t parse(const std::string& bytes) {
    // A fresh copy per block, as the receive buffer would be, so that the parser never sees the
    // next block's bytes behind the current one.
    std::vector<char> block(bytes.begin(), bytes.end());
    return http_request_parse(block.data(), static_cast<int32_t>(block.size()), client);
  }
  // 1 when either block failed, else 0.
  int32_t parse_cut(const std::string& bytes, size_t cut) {
    if (parse(bytes.substr(0, cut)) != 0) return 1;
    return parse(bytes.substr(cut));
  }
  http_request* request() const { return client->request; }
};

}  // namespace pt
