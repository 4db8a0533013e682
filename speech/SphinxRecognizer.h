// On-device speech recognition with PocketSphinx and an installed acoustic model, language model
// and dictionary. One recognition thread per recognizer owns the decoder: it starts with the
// first recognition task, loads the model (so no caller waits for it, and nothing is loaded
// before someone dictates), and then runs that task and every later one, one after another,
// each fed from its request's queue of captured audio. Audio that arrives while the model
// loads waits in the queue.
#pragma once

#include <memory>
#include <string>

#include "desktop/SpeechPlatform.h"
#include "speech/SphinxModel.h"

namespace orvelle::speech {

class SphinxRecognizer final : public dictation::SpeechRecognizer {
 public:
  explicit SphinxRecognizer(SphinxModel model);
  // Cancels the running task and ends the recognition thread; waits for it unless it is still
  // loading the model, which may never end: that thread is left to end by itself.
  ~SphinxRecognizer() override;
  SphinxRecognizer(const SphinxRecognizer&) = delete;
  SphinxRecognizer& operator=(const SphinxRecognizer&) = delete;

  // False once the model failed to load, or when its files are missing. Loads nothing: before
  // the first task only the presence of the model's files is known.
  bool isAvailable() override;
  bool supportsOnDeviceRecognition() override { return true; }
  std::shared_ptr<dictation::RecognitionRequest> makeRequest() override;
  std::unique_ptr<dictation::RecognitionTask> recognitionTask(
      std::shared_ptr<dictation::RecognitionRequest> request,
      std::function<void(dictation::RecognitionResult)> handler) override;

  // Loads the model now unless a task already has, and blocks until it is loaded or has failed
  // to load; true when it is loaded. For the benchmark and tests, which must not time the
  // loading.
  bool load();

 private:
  class Worker;
  SphinxModel model_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace orvelle::speech
