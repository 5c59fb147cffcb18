#include "repos/worker.h"

namespace obrik::repos {

asio::thread_pool& worker_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace obrik::repos
