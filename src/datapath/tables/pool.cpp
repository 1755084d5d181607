/*
 * Traces Pool::insert calls, keeping the logging include out of the template's header.
 */
#include "datapath/tables/pool.h"

#include "base/log.h"

namespace vorn::datapath::tables::pool_detail {

// Called after the slot is filled, so `pool_len` counts the new entry.
void log_insert(std::size_t pool_len) {
  log::trace("vorn_datapath::tables::pool", "pool insert", log::kv("pool_len", pool_len));
}

}  // namespace vorn::datapath::tables::pool_detail
