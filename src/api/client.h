// The portal client.
#pragma once

namespace movralin::api {

class Client {
 public:
  virtual ~Client() = default;
};

}  // namespace movralin::api
