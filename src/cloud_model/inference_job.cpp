#include "cloud_model/inference_job.h"

namespace tovi::cloud_model {

// Inference jobs are not built yet: a job without an inference request or without a
// stored-key selection ends the channel with nothing posted, and so does every other one
// until the job runs its worker.
asio::awaitable<bool> run_inference_job(Job job, InferenceJobContext& context) {
  (void)job;
  (void)context;
  co_return false;
}

}  // namespace tovi::cloud_model
