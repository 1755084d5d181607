#include "auth/task_stops.h"

namespace vorn::auth {

namespace {
std::atomic<std::size_t> g_live_tasks{0};
}

std::size_t live_token_tasks() { return g_live_tasks.load(); }

LiveTask::LiveTask() { g_live_tasks.fetch_add(1); }
LiveTask::~LiveTask() { g_live_tasks.fetch_sub(1); }

}  // namespace vorn::auth
