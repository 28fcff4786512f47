#include "app/app.h"

namespace movralin::app {

// The self-update arrives with its own module.
Result<void> App::Update() { return {}; }

}  // namespace movralin::app
