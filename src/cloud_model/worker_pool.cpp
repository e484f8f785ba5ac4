#include "cloud_model/worker_pool.h"

#include "cloud_model/model_worker.h"
#include "logging/immortal.h"

namespace tovi::cloud_model {

WorkerPool<ModelWorker>& worker_pool() {
  // Never destroyed: detached channel threads may still hand workers back during exit.
  static logging::Immortal<WorkerPool<ModelWorker>> pool;
  return pool.value;
}

}  // namespace tovi::cloud_model
