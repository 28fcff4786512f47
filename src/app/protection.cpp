#include "app/app.h"

namespace movralin::app {

// The switching procedures arrive with the helper-script protocol.
Result<void> App::Enable(bool) { return {}; }
Result<void> App::Disable(DisableReason) { return {}; }

}  // namespace movralin::app
