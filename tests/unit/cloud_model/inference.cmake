# Inference jobs against the stand-in worker and the raw HTTPS peer (which shows the chunk
# framing and cut-offs of the streamed results).
tovi_add_unit_test(cloud_model_inference_job_test SOURCES inference_job_test.cpp
  LIBS tovi_cloud_model tovi_test_https_standin tovi_test_model_worker tovi_build_config)
