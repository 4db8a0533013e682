// Dictation benchmark: the recognizer's speed and its end-of-audio → final-transcript latency,
// with the search passes dictation uses side by side with the decoder's default passes, on
// fixed recordings from Debian's pocketsphinx-testdata. Prints a Markdown report and, given a
// file name, writes it there too:
//
//   orvelle-dictation-bench [FILE]
//
// bench/run-page-bench.py runs it with the page-level parts and writes bench/RESULTS.md.
// `orvelle-dictation-bench --first-words` prints only the first recognised words (below),
// `orvelle-dictation-bench --accuracy` only the accuracy and speed of the PocketSphinx release
// the build uses (which it names) on the test data's clips that come with transcripts.
//
// Each recording is decoded in 1024-frame buffers as the capture tap delivers them, with the
// calls the recognition thread makes: every buffer queued so far, then a partial hypothesis.
// The real-time factor is the decoding time over the audio's duration. The final latency is
// measured as in a live session, where recognition keeps up with the microphone: all audio
// decoded first, then the end of the utterance, then the time until the final hypothesis.
#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/DefaultSearchDecoder.h"
#include "speech/SphinxDecoder.h"

#ifdef ORVELLE_BENCH_WITH_PULSE
#include <glib.h>

#include "audio/PulseAudioEngine.h"
#include "dictation/SpeechInput.h"
#include "glib/GlibMainLoop.h"
#include "speech/LinuxSpeechPlatform.h"
#include "speech/SphinxRecognizer.h"
#include "tests/audio/PulseServerFixture.h"
#endif

namespace {

using orvelle::bench::DefaultSearchDecoder;
using orvelle::speech::SphinxDecoder;
using orvelle::speech::SphinxModel;
using Clock = std::chrono::steady_clock;

const std::string kData = "/usr/share/pocketsphinx/test/data/";
constexpr double kRate = 16000;

// Takes the samples as they lie in the file, in the machine's own byte order. An unreadable file
// gives an empty result, and an odd last byte is left out: 7 bytes after the header make 3
// samples.
std::vector<int16_t> readSamples(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
  // A .wav file is taken to start with the plain 44-byte header; other files are read as bare
  // samples from the first byte.
  const size_t header = path.size() > 4 && path.substr(path.size() - 4) == ".wav" ? 44 : 0;
  if (bytes.size() < header) return {};
  std::vector<int16_t> samples((bytes.size() - header) / 2);
  std::memcpy(samples.data(), bytes.data() + header, samples.size() * 2);
  return samples;
}

// Appends whole copies until the length is reached, then cuts the surplus: for 60 s, a 7 s
// recording is copied nine times to 63 s and loses the last 3 s. Empty input skips the loop, and
// the minimum in the resize keeps the result empty instead of padding it with silence.
std::vector<int16_t> repeatedTo(const std::vector<int16_t>& samples, double seconds) {
  std::vector<int16_t> out;
  while (!samples.empty() && out.size() < seconds * kRate) {
    out.insert(out.end(), samples.begin(), samples.end());
  }
  out.resize(std::min(out.size(), static_cast<size_t>(seconds * kRate)));
  return out;
}

// A clip of the test data and what is said in it.
struct TranscribedClip {
  std::vector<int16_t> samples;
  std::string transcript;
};

// The clips of `folder` listed in its transcription file `list`, one a line:
// "<s> words </s> (name)", the audio in name.wav.
std::vector<TranscribedClip> transcribed(const std::string& folder, const std::string& list) {
  std::vector<TranscribedClip> sentences;
  std::ifstream file(kData + folder + "/" + list);
  std::string line;
  while (std::getline(file, line)) {
    const size_t open = line.rfind(" (");
    const size_t end = line.find(" </s>");
    if (open == std::string::npos || end == std::string::npos || line.size() < 5) continue;
    const std::string name = line.substr(open + 2, line.size() - open - 3);
    sentences.push_back(
        {readSamples(kData + folder + "/" + name + ".wav"), line.substr(4, end - 4)});
  }
  return sentences;
}

std::vector<TranscribedClip> libriVox() { return transcribed("librivox", "transcription"); }

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

// Word-level edit distance, where a missing, an extra and a wrong word cost one each. Only one row
// of the table is kept. For the reference "go forward ten" and the hypothesis "go for ten" the row
// goes from 0 1 2 3 to 1 0 1 2, then 2 1 1 2, then 3 2 2 1, so the result is 1.
size_t wordErrors(const std::string& reference, const std::string& hypothesis) {
  const std::vector<std::string> r = words(reference), h = words(hypothesis);
  std::vector<size_t> row(h.size() + 1);
  for (size_t j = 0; j <= h.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= r.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= h.size(); ++j) {
      // Saved before the cell is overwritten, because the next column needs the old value as its
      // diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] == h[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[h.size()];
}

struct Run {
  double decodeSeconds = 0;
  double finalSeconds = 0;
  std::string transcript;
};

template <typename Decoder>
Run recognize(Decoder& decoder, const std::vector<int16_t>& samples) {
  const Clock::time_point begin = Clock::now();
  decoder.startUtterance();
  for (size_t at = 0; at < samples.size(); at += 1024) {
    decoder.process(samples.data() + at, std::min<size_t>(1024, samples.size() - at));
  }
  (void)decoder.hypothesis();
  const Clock::time_point decoded = Clock::now();
  decoder.endUtterance();
  const std::optional<std::string> transcript = decoder.hypothesis();
  const Clock::time_point finished = Clock::now();

  Run run;
  run.decodeSeconds = std::chrono::duration<double>(decoded - begin).count();
  run.finalSeconds = std::chrono::duration<double>(finished - decoded).count();
  run.transcript = transcript.value_or("");
  return run;
}

// Sorts its own copy, so the caller's order is kept. The list must not be empty. With an even
// count the upper of the two middle values is taken: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The number of repeats must be at least 1, because measure() takes the median over them.
struct Recording {
  std::string name;
  std::vector<int16_t> samples;
  int repeats;
};

// The two lists follow the order of the recordings passed to measure(); main() reads them with the
// same index as its own list.
struct Measured {
  double loadSeconds = 0;
  std::vector<double> realTimeFactor;  // per recording
  std::vector<double> finalLatency;    // per recording
  size_t errors = 0;
  size_t referenceWords = 0;
  std::string goForward;
};

// The en-us model in `Decoder` (dictation's or the default search); exits when it is missing.
template <typename Decoder>
std::unique_ptr<Decoder> loadOrExit() {
  std::unique_ptr<Decoder> decoder = Decoder::load(SphinxModel::debianUsEnglish());
  if (!decoder) {
    std::cerr << "The en-us model could not be loaded (package pocketsphinx-en-us).\n";
    std::exit(1);
  }
  return decoder;
}

template <typename Decoder>
Measured measure(const std::vector<Recording>& recordings,
                 const std::vector<TranscribedClip>& sentences) {
  Measured m;
  const Clock::time_point begin = Clock::now();
  std::unique_ptr<Decoder> decoder = loadOrExit<Decoder>();
  m.loadSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (const Recording& recording : recordings) {
    std::vector<double> rtf, latency;
    for (int i = 0; i < recording.repeats; ++i) {
      const Run run = recognize(*decoder, recording.samples);
      rtf.push_back(run.decodeSeconds / (recording.samples.size() / kRate));
      latency.push_back(run.finalSeconds);
      if (&recording == &recordings.front()) m.goForward = run.transcript;
    }
    m.realTimeFactor.push_back(median(rtf));
    m.finalLatency.push_back(median(latency));
  }
  for (const TranscribedClip& sentence : sentences) {
    m.errors += wordErrors(sentence.transcript, recognize(*decoder, sentence.samples).transcript);
    m.referenceWords += words(sentence.transcript).size();
  }
  return m;
}

// Accuracy and speed of the release: every clip of the test data that has a transcript, decoded
// on this thread straight through the decoder in 1024-frame pieces with a partial hypothesis
// after each, as the recognition thread does in dictation. Speed is this thread's CPU time per
// second of audio (the median of a few rounds), so the machine's other work hardly moves it.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct ClipSet {
  std::string name;
  std::vector<TranscribedClip> clips;
};

struct Accuracy {
  size_t errors = 0;
  size_t referenceWords = 0;
  double audioSeconds = 0;
  double cpuPerAudioSecond = 0;
};

template <typename Decoder>
Accuracy decodeClips(Decoder& decoder, const ClipSet& set, int rounds) {
  Accuracy accuracy;
  std::vector<double> cpu;
  for (int round = 0; round < rounds; ++round) {
    double spent = 0;
    for (const TranscribedClip& clip : set.clips) {
      const double begin = threadCpuSeconds();
      decoder.startUtterance();
      for (size_t at = 0; at < clip.samples.size(); at += 1024) {
        decoder.process(clip.samples.data() + at, std::min<size_t>(1024, clip.samples.size() - at));
        (void)decoder.hypothesis();
      }
      decoder.endUtterance();
      const std::string hypothesis = decoder.hypothesis().value_or("");
      spent += threadCpuSeconds() - begin;
      if (round == 0) {
        accuracy.errors += wordErrors(clip.transcript, hypothesis);
        accuracy.referenceWords += words(clip.transcript).size();
        accuracy.audioSeconds += clip.samples.size() / kRate;
      }
    }
    cpu.push_back(spent);
  }
  accuracy.cpuPerAudioSecond = median(cpu) / accuracy.audioSeconds;
  return accuracy;
}

std::string accuracyReport() {
  constexpr int kRounds = 3;
  const std::vector<ClipSet> sets = {
      {"\"go forward ten meters\" (goforward.raw)",
       {{readSamples(kData + "goforward.raw"), "go forward ten meters"}}},
      {"digits (tidigits/dhd.2934z.raw)",
       {{readSamples(kData + "tidigits/dhd.2934z.raw"), "two nine three four zero"}}},
      {"playing cards (cards/, 5 clips)", transcribed("cards", "cards.transcription")},
      {"LibriVox reading (librivox/, 5 sentences)", libriVox()},
  };
  for (const ClipSet& set : sets) {
    if (set.clips.empty() || set.clips.front().samples.empty()) {
      std::cerr << "Debian's pocketsphinx-testdata is needed (" << kData << ").\n";
      std::exit(1);
    }
  }
  std::vector<Accuracy> chosen, standard;
  const std::unique_ptr<SphinxDecoder> dictation = loadOrExit<SphinxDecoder>();
  for (const ClipSet& set : sets) chosen.push_back(decodeClips(*dictation, set, kRounds));
  const std::unique_ptr<DefaultSearchDecoder> baseline = loadOrExit<DefaultSearchDecoder>();
  for (const ClipSet& set : sets) standard.push_back(decodeClips(*baseline, set, kRounds));
  auto total = [](const std::vector<Accuracy>& parts) {
    Accuracy all;
    double cpu = 0;
    for (const Accuracy& part : parts) {
      all.errors += part.errors;
      all.referenceWords += part.referenceWords;
      all.audioSeconds += part.audioSeconds;
      cpu += part.cpuPerAudioSecond * part.audioSeconds;
    }
    all.cpuPerAudioSecond = cpu / all.audioSeconds;
    return all;
  };
  std::ostringstream out;
  out << "\n## Accuracy and speed of PocketSphinx " << orvelle::speech::sphinxVersion()
      << "\n\nEvery clip of Debian's pocketsphinx-testdata that comes with its transcript, "
         "decoded with the en-us model in 1024-frame pieces with a partial hypothesis after "
         "each, as in dictation. Word error rate: substitutions, insertions and deletions "
         "against the transcript, over its words. Speed: CPU time of the decoding thread per "
         "second of audio, median of "
      << kRounds
      << " rounds. \"Dictation\": the forward tree search alone; \"default\": the "
         "decoder's default passes.\n\n"
         "| Clips | Audio | Words | Word errors, dictation | CPU s per audio s, dictation | "
         "Word errors, default | CPU s per audio s, default |\n|---|---|---|---|---|---|---|\n";
  char row[512];
  auto line = [&](const std::string& name, const Accuracy& a, const Accuracy& b) {
    std::snprintf(row, sizeof row,
                  "| %s | %.1f s | %zu | %zu (%.1f %%) | %.3f | %zu (%.1f %%) | %.3f |\n",
                  name.c_str(), a.audioSeconds, a.referenceWords, a.errors,
                  100.0 * a.errors / a.referenceWords, a.cpuPerAudioSecond, b.errors,
                  100.0 * b.errors / b.referenceWords, b.cpuPerAudioSecond);
    out << row;
  };
  for (size_t i = 0; i < sets.size(); ++i) line(sets[i].name, chosen[i], standard[i]);
  line("**all**", total(chosen), total(standard));
  return out.str();
}

std::string machine() {
  std::string cpu = "unknown processor";
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname system{};
  uname(&system);
  std::ostringstream out;
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
  std::string distribution;
  std::ifstream release("/etc/os-release");
  while (std::getline(release, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      distribution = line.substr(12);
      distribution.erase(std::remove(distribution.begin(), distribution.end(), '"'),
                         distribution.end());
    }
  }
  out << cpu << ", " << cores << (cores == 1 ? " usable core, " : " usable cores, ")
      << system.sysname << " " << system.release;
  if (!distribution.empty()) out << ", " << distribution;
  return out.str();
}

#ifdef ORVELLE_BENCH_WITH_PULSE
// The whole native path on a private PulseAudio server: the controller with the Linux adapters,
// the recording played into the virtual microphone. Main-thread time of "start" (the first one
// after launch also makes the recognizer, whose model then loads on its own thread), and the
// time from "stop" to the final "idle" event.
struct Live {
  double firstStart = 0;
  double laterStart = 0;
  double stopToFinal = 0;
  std::string transcript;
  bool ran = false;
};

// Drives the GLib main loop until the condition holds or the time is up. It never blocks in the
// loop: it sleeps for a millisecond only when nothing was dispatched, so the condition is looked
// at again soon. A timeout is not reported, so callers test their condition again afterwards. A
// condition that is always false simply runs the loop for the given time.
template <typename Done>
void runMainLoop(double seconds, Done done) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  while (!done() && Clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

// Whether the session that "start" began listens or has already ended.
bool listeningOrEnded(const std::vector<orvelle::dictation::DictationEvent>& events) {
  return !events.empty() && events.back().state != "requesting";
}

Live measureLive() {
  Live live;
  orvelle::testing::PulseServer server;
  if (!server.isRunning()) return live;
  server.useInThisProcess();
  orvelle::GlibMainLoop mainLoop;
  orvelle::speech::LinuxPermissions permissions;
  orvelle::speech::LinuxSpeechRecognizerFactory recognizers(
      orvelle::speech::SphinxModel::debianUsEnglish(), "en");
  orvelle::audio::PulseAudioEngineFactory engines(mainLoop);
  std::vector<orvelle::dictation::DictationEvent> events;
  Clock::time_point finalAt;
  auto input = std::make_shared<orvelle::dictation::SpeechInput>(
      orvelle::dictation::SpeechPlatform{&permissions, &recognizers, &engines, &mainLoop},
      [&](const orvelle::dictation::DictationEvent& e) {
        if (e.final) finalAt = Clock::now();
        events.push_back(e);
      });
  std::vector<double> starts, stops;
  for (int session = 0; session < 4; ++session) {
    events.clear();
    const Clock::time_point begin = Clock::now();
    input->handle("start");
    starts.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    // The engine answers the input's format and its start on the main loop.
    runMainLoop(5, [&] { return listeningOrEnded(events); });
    if (events.empty() || events.back().state != "listening") return live;
    server.play(kData + "goforward.raw", false);
    runMainLoop(15, [&] { return events.back().transcript.has_value(); });
    runMainLoop(4, [] { return false; });  // the rest of the recording
    const Clock::time_point stop = Clock::now();
    input->handle("stop");
    runMainLoop(5, [&] { return events.back().final; });
    if (!events.back().final) return live;
    stops.push_back(std::chrono::duration<double>(finalAt - stop).count());
    live.transcript = events.back().transcript.value_or("");
  }
  live.firstStart = starts.front();
  live.laterStart = median({starts.begin() + 1, starts.end()});
  live.stopToFinal = median(stops);
  live.ran = true;
  return live;
}

// The first recognised words: from the start of playback into the virtual microphone to the
// first "listening" event with a transcript, in the first dictation of a fresh recognizer
// (its model loads while the audio arrives, as at the first "start" after launch) and with the
// model loaded beforehand, alternating; once with the recording played as soon as "listening"
// is published, once as if the speaker began half a second later. A first session, not
// counted, lets the sound server start its capture (its first recorder waits longer) and
// gives the memory the loaded model takes: the growth of this process's proportional set size
// over that session.
struct FirstWords {
  // The lists grow together, one value per round.
  struct Variant {
    std::vector<double> lazy, loaded;
    std::vector<double> loadedAt;  // lazy: playback → model loaded
  };
  Variant atOnce, later;
  double modelMiB = 0;
  bool ran = false;
};

// Reads the name at the start of each line and skips the rest until "Pss:" is found. The result is
// 0 when the file cannot be read or has no such entry.
double proportionalSetKiB() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string name;
  double kiB = 0;
  while (rollup >> name) {
    if (name == "Pss:") {
      rollup >> kiB;
      break;
    }
    rollup.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return kiB;
}

// Seconds from playback to the first words; negative when the session did not run. Without
// `preload`, `loadedAt` gets the seconds from playback until the model had loaded.
double firstWordsOnce(orvelle::testing::PulseServer& server, bool preload,
                      const std::string& recording, double* grownKiB, double* loadedAt) {
  orvelle::GlibMainLoop mainLoop;
  orvelle::speech::LinuxPermissions permissions;
  orvelle::speech::LinuxSpeechRecognizerFactory recognizers(
      orvelle::speech::SphinxModel::debianUsEnglish(), "en");
  auto recognizer =
      std::static_pointer_cast<orvelle::speech::SphinxRecognizer>(recognizers.makeRecognizer());
  if (!recognizer || (preload && !recognizer->load())) return -1;
  orvelle::audio::PulseAudioEngineFactory engines(mainLoop);
  std::vector<orvelle::dictation::DictationEvent> events;
  std::optional<Clock::time_point> heardAt;
  auto input = std::make_shared<orvelle::dictation::SpeechInput>(
      orvelle::dictation::SpeechPlatform{&permissions, &recognizers, &engines, &mainLoop},
      [&](const orvelle::dictation::DictationEvent& e) {
        if (!heardAt && e.state == "listening" && e.transcript && !e.transcript->empty()) {
          heardAt = Clock::now();
        }
        events.push_back(e);
      });
  input->handle("ready");  // as at the end of the page load
  const double before = proportionalSetKiB();
  input->handle("start");
  runMainLoop(5, [&] { return listeningOrEnded(events); });
  if (events.empty() || events.back().state != "listening") return -1;
  const Clock::time_point playback = Clock::now();
  server.play(recording, false);
  // The first task started the load; this waits for its end.
  Clock::time_point modelLoaded;
  std::thread loadWatch([&] {
    recognizer->load();
    modelLoaded = Clock::now();
  });
  runMainLoop(15, [&] { return heardAt.has_value(); });
  loadWatch.join();
  runMainLoop(4.5, [] { return false; });  // the rest of the recording
  input->handle("stop");
  runMainLoop(5, [&] { return events.back().final; });
  if (!heardAt || !events.back().final || events.back().transcript != "go forward ten meters") {
    return -1;
  }
  if (grownKiB != nullptr) *grownKiB = proportionalSetKiB() - before;
  if (loadedAt != nullptr) {
    *loadedAt = std::chrono::duration<double>(modelLoaded - playback).count();
  }
  return std::chrono::duration<double>(*heardAt - playback).count();
}

// Plays each recording to fresh recognizers, once loading during dictation and once preloaded. The
// two kinds alternate within a round, so a slow change in the machine's load touches both alike.
FirstWords measureFirstWords(int rounds) {
  FirstWords result;
  orvelle::testing::PulseServer server;
  if (!server.isRunning()) return result;
  server.useInThisProcess();
  // "go forward ten meters" after another half second of silence.
  gchar* laterPath = nullptr;
  const int fd = g_file_open_tmp("orvelle-bench-XXXXXX.raw", &laterPath, nullptr);
  if (fd < 0) return result;
  // Only the path is needed from here on; the samples are written through a stream of their own.
  close(fd);
  const std::string later = laterPath;
  g_free(laterPath);
  {
    // Half of 16000 samples per second: 8000 zero samples, or half a second of silence.
    std::vector<int16_t> samples(static_cast<size_t>(kRate / 2), 0);
    const std::vector<int16_t> speech = readSamples(kData + "goforward.raw");
    samples.insert(samples.end(), speech.begin(), speech.end());
    std::ofstream(later, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * 2));
  }
  const std::string atOnce = kData + "goforward.raw";
  double grown = 0;
  // The uncounted first session. If it fails, no round is run and the lists stay empty, so `ran`
  // must be tested before any median is taken.
  bool ran = firstWordsOnce(server, false, atOnce, &grown, nullptr) >= 0;
  for (int round = 0; ran && round < rounds; ++round) {
    for (auto [variant, recording] :
         {std::pair{&result.atOnce, &atOnce}, std::pair{&result.later, &later}}) {
      double loadedAt = 0;
      const double lazy = firstWordsOnce(server, false, *recording, nullptr, &loadedAt);
      const double loaded = firstWordsOnce(server, true, *recording, nullptr, nullptr);
      // A failed session's -1 is still stored below, but `ran` then stays false, which ends the
      // rounds and keeps the values out of the report.
      ran = ran && lazy >= 0 && loaded >= 0;
      variant->lazy.push_back(lazy);
      variant->loaded.push_back(loaded);
      variant->loadedAt.push_back(loadedAt);
    }
  }
  std::remove(later.c_str());
  result.modelMiB = grown / 1024;
  result.ran = ran;
  return result;
}

// Fills two table cells, the median and the range: 0.41, 0.39 and 0.45 s become "410 ms | 390–450
// ms". The list must not be empty.
std::string figure(const std::vector<double>& seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f ms | %.0f–%.0f ms", median(seconds) * 1000,
                *std::min_element(seconds.begin(), seconds.end()) * 1000,
                *std::max_element(seconds.begin(), seconds.end()) * 1000);
  return text;
}

std::string firstWordsReport() {
  constexpr int kRounds = 5;
  const FirstWords first = measureFirstWords(kRounds);
  std::ostringstream out;
  if (!first.ran) {
    out << "\n(The first recognised words could not be measured.)\n";
    return out.str();
  }
  out << "\n## First recognised words\n\n"
         "The same native path. The recognizer loads its model with its first recognition task, "
         "that is at the first \"start\" after launch, while the audio already arrives. Time "
         "from the start of playing \"go forward ten meters\" (which begins with half a second "
         "of silence) into the virtual microphone, right after \"listening\", to the first "
         "\"listening\" event with a transcript: in the first dictation of a fresh recognizer "
         "and in one whose model was loaded beforehand, alternating, "
      << kRounds
      << " of each; medians and ranges. \"Half a second later\": the same recording after "
         "another half second of silence, as when the speaker starts a moment after the "
         "page shows that it listens.\n\n"
         "| Speech begins | First words, model loads with the first dictation | Range | "
         "First words, model already loaded | Range | Ratio | Model loaded after |\n"
         "|---|---|---|---|---|---|---|\n";
  // Each row needs seven cells to match the heading: the name, two from each figure() call, the
  // ratio and the load time.
  for (const auto& [name, variant] :
       {std::pair{"at once", &first.atOnce}, std::pair{"half a second later", &first.later}}) {
    char ratio[32];
    // Above 1 means that loading during the dictation delayed the words: 900 ms against 600 ms
    // gives 1.50.
    std::snprintf(ratio, sizeof ratio, "× %.2f", median(variant->lazy) / median(variant->loaded));
    out << "| " << name << " | " << figure(variant->lazy) << " | " << figure(variant->loaded)
        << " | " << ratio << " | " << std::lround(median(variant->loadedAt) * 1000) << " ms |\n";
  }
  char memory[160];
  std::snprintf(memory, sizeof memory,
                "\nMemory the loaded model takes (growth of the proportional set size over the "
                "first dictation): %.0f MiB.\n",
                first.modelMiB);
  out << memory;
  return out.str();
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef ORVELLE_BENCH_WITH_PULSE
  if (argc > 1 && std::string(argv[1]) == "--first-words") {
    std::cout << firstWordsReport();
    return 0;
  }
#endif
  if (argc > 1 && std::string(argv[1]) == "--accuracy") {
    std::cout << "PocketSphinx " << orvelle::speech::sphinxVersion() << "; machine: " << machine()
              << "\n"
              << accuracyReport();
    return 0;
  }
  const std::vector<int16_t> goForward = readSamples(kData + "goforward.raw");
  const std::vector<TranscribedClip> sentences = libriVox();
  std::vector<int16_t> reading;
  for (const TranscribedClip& s : sentences) {
    reading.insert(reading.end(), s.samples.begin(), s.samples.end());
  }
  if (goForward.empty() || sentences.empty()) {
    std::cerr << "Debian's pocketsphinx-testdata is needed (" << kData << ").\n";
    return 1;
  }
  const std::vector<Recording> recordings = {
      {"\"go forward ten meters\" (short)", goForward, 5},
      {"\"go forward ten meters\", repeated", repeatedTo(goForward, 60), 1},
      {"LibriVox reading, repeated", repeatedTo(reading, 60), 1},
  };

  const Measured chosen = measure<SphinxDecoder>(recordings, sentences);
  const Measured standard = measure<DefaultSearchDecoder>(recordings, sentences);

  std::ostringstream report;
  char cell[512];
  report << "# Recognizer and native dictation path\n\n"
         << "Written by `orvelle-dictation-bench` (bench/DictationBench.cpp); PocketSphinx "
         << orvelle::speech::sphinxVersion() << "; machine: " << machine() << ".\n"
         << "Part of `bench/run-page-bench.py`, which writes bench/RESULTS.md; on its own: "
            "`orvelle-dictation-bench [FILE]`.\n\n"
         << "Dictation decodes with the forward tree search only (`-fwdflat no -bestpath no`); "
            "\"default\" is the decoder's default, which adds two passes at the end of the "
            "utterance. Recognition runs on one thread. Real-time factor: decoding time / audio "
            "duration. Final latency: end of audio → final result, with the audio already "
            "decoded as in a live session. Short recording: median of 5.\n\n"
         << "| Recording | Length | RTF dictation | RTF default | Final latency dictation | "
            "Final latency default |\n|---|---|---|---|---|---|\n";
  for (size_t i = 0; i < recordings.size(); ++i) {
    std::snprintf(cell, sizeof cell, "| %s | %.1f s | %.3f | %.3f | %.3f s | %.3f s |\n",
                  recordings[i].name.c_str(), recordings[i].samples.size() / kRate,
                  chosen.realTimeFactor[i], standard.realTimeFactor[i], chosen.finalLatency[i],
                  standard.finalLatency[i]);
    report << cell;
  }
  std::snprintf(
      cell, sizeof cell,
      "\n| | dictation | default |\n|---|---|---|\n"
      "| Model load | %.2f s | %.2f s |\n"
      "| Word errors, %zu LibriVox sentences | %zu of %zu (%.1f %%) | %zu of %zu (%.1f %%) |\n",
      chosen.loadSeconds, standard.loadSeconds, sentences.size(), chosen.errors,
      chosen.referenceWords, 100.0 * chosen.errors / chosen.referenceWords, standard.errors,
      standard.referenceWords, 100.0 * standard.errors / standard.referenceWords);
  report << cell;
  report << "| \"go forward ten meters\" recognised as | \"" << chosen.goForward << "\" | \""
         << standard.goForward << "\" |\n";
  report << accuracyReport();

#ifdef ORVELLE_BENCH_WITH_PULSE
  const Live live = measureLive();
  if (live.ran) {
    std::snprintf(cell, sizeof cell,
                  "| Main thread in the first \"start\" after launch | %.1f ms |\n"
                  "| Main thread in a later \"start\" (median of 3) | %.1f ms |\n"
                  "| \"stop\" → final \"idle\" event (median of 4) | %.0f ms |\n",
                  live.firstStart * 1000, live.laterStart * 1000, live.stopToFinal * 1000);
    report << "\n## Native dictation path\n\n"
              "The controller on the Linux adapters and a private PulseAudio server, \"go forward "
              "ten meters\" played into its virtual microphone; page delivery not included.\n\n"
              "| | |\n|---|---|\n"
           << cell << "| Final transcript | \"" << live.transcript << "\" |\n";
  } else {
    report << "\n(The native dictation path could not be measured: no private PulseAudio "
              "server.)\n";
  }

  report << firstWordsReport();
#endif

  std::cout << report.str();
  if (argc > 1) {
    std::ofstream out(argv[1]);
    out << report.str();
    if (!out) {
      std::cerr << "Could not write " << argv[1] << "\n";
      return 1;
    }
  }
  return 0;
}
