#pragma once

// A fresh folder laid out as the program is installed: a stand-in for our own executable
// and, beside it, a copy of the stand-in worker under the worker's name. What the stand-in
// workers record (see standin_worker.cpp) is read back from here.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tovi/build_config.h"

namespace tovi::test {

class WorkerFolder {
 public:
  // `with_worker` false leaves the worker out (a missing worker program).
  explicit WorkerFolder(bool with_worker = true) : dir_("tovi-worker-folder") {
    std::ofstream(own_executable()) << "stand-in for tovi-bot\n";
    if (with_worker) {
      std::filesystem::copy_file(TOVI_STANDIN_WORKER, worker_path());
      std::filesystem::permissions(worker_path(), std::filesystem::perms::owner_all);
    }
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  // What spawn_model_worker is given as our own executable.
  std::filesystem::path own_executable() const { return dir_.path() / "tovi-bot"; }
  std::filesystem::path worker_path() const { return dir_.path() / std::string(build::worker_name); }

  // One JSON value per line of a record file; empty when it does not exist.
  std::vector<nlohmann::json> records(const std::string& file) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / file);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> starts() const { return records("standin-workers.jsonl"); }
  std::vector<nlohmann::json> requests() const { return records("standin-requests.jsonl"); }
  std::vector<nlohmann::json> exits() const { return records("standin-exits.jsonl"); }

 private:
  TempDir dir_;
};

}  // namespace tovi::test
