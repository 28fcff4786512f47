#include "app/app.h"

namespace movralin::app {

// Portal registration and sync arrive with the portal client.
Result<void> App::Register() { return {}; }
FetchResult App::FetchConfig() { return {}; }
Result<void> App::Alive() { return {}; }
Result<void> App::SendStatus() { return {}; }

}  // namespace movralin::app
