/*
 * Clones the application state through its plain member-wise copy, so the shared_ptr members point
 * at the same objects.
 */
#include "lib/app_state.h"

namespace korvale {

AppState clone_app_state(const AppState& ctx) {
  return ctx;
}

}  // namespace korvale
