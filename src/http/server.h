// The control API's HTTP server.
#pragma once

namespace movralin::http {

class Server {
 public:
  virtual ~Server() = default;
};

}  // namespace movralin::http
