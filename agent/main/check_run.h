#pragma once

namespace netcheck {

// One whole check run: dialog, collection, report and submission.
void runCheck();

}  // namespace netcheck
