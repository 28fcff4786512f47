#include "app/app.h"

namespace movralin::app {

// The state check arrives with the protection procedures.
Result<void> App::checkState() { return {}; }

}  // namespace movralin::app
