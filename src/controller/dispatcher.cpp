#include "controller/dispatcher.h"

namespace vorn::controller {

std::pair<ControlSender, ControlReceiver> make_control_queue(boost::asio::any_io_executor executor) {
  return datapath::make_queue<OutboundItem>(std::move(executor), kControlQueueCapacity, false);
}

}  // namespace vorn::controller
