// The per-frame cost of the tool's work between two USB reads, against its floors and a peer.
// One frame per iteration, on a realistic payload (the emulated camera's scene) and an adversarial
// one (noise over the full 0..65,535 range). After the benchmarks it prints each goal's ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "capture/frame_range.h"
#include "capture/save_bmp.h"
#include "image/bmp.h"
#include "model/scene.h"

#ifdef TARNWICK_HAVE_OPENCV
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Buffers {
  Payload realistic{};
  Payload adversarial{};
  BmpImage image{};
};

Buffers& buffers() {
  static auto b = [] {
    auto made = std::make_unique<Buffers>();
    const auto scene = emulator::scene_payload(1, 30);
    std::memcpy(made->realistic.data(), scene.data(), scene.size());
    std::mt19937 noise(7);
    for (std::size_t i = 0; i < PAYLOAD_BUFFER_SIZE; ++i)
      made->adversarial[i] = static_cast<unsigned char>(noise());
    made->adversarial[0] = made->adversarial[1] = 0;     // word 0: 0
    made->adversarial[2] = made->adversarial[3] = 0xFF;  // word 1: 65,535
    return made;
  }();
  return *b;
}

const Payload& payload_for(const benchmark::State& state) {
  return state.range(0) == 0 ? buffers().realistic : buffers().adversarial;
}

const std::string& bench_dir() {
  static const std::string dir = [] {
    const auto path = std::filesystem::temp_directory_path() / ("tarnwick-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path.string();
  }();
  return dir;
}

const PictureFolder& bench_folder() {
  static const PictureFolder folder = [] {
    PictureFolder opened{};
    open_picture_folder(opened, bench_dir().c_str());
    return opened;
  }();
  return folder;
}

void BM_FrameRange(benchmark::State& state) {
  const Payload& payload = payload_for(state);
  for (auto _ : state) benchmark::DoNotOptimize(frame_range(payload));
}

// The whole computation of a picture: the frame's range, then the false-colour file image.
void BM_BuildImage(benchmark::State& state) {
  const Payload& payload = payload_for(state);
  for (auto _ : state) {
    const FrameRange range = frame_range(payload);
    build_bmp_image(payload, range.lo, range.hi, buffers().image);
    benchmark::ClobberMemory();
  }
}

void BM_SaveBmp(benchmark::State& state) {
  const Payload& payload = payload_for(state);
  for (auto _ : state) {
    const FrameRange range = frame_range(payload);
    if (save_bmp(bench_folder(), payload, range.lo, range.hi, 0) != 0) state.SkipWithError("write");
  }
}

// Floor for the computation: the same bytes moved without any work, 38,400 read, 57,654 written.
void BM_CopyFloor(benchmark::State& state) {
  const Payload& payload = payload_for(state);
  BmpImage& image = buffers().image;
  for (auto _ : state) {
    std::memcpy(image.data(), payload.data(), PAYLOAD_MIN_SIZE);
    std::memcpy(image.data() + PAYLOAD_MIN_SIZE, payload.data(), BMP_FILE_SIZE - PAYLOAD_MIN_SIZE);
    benchmark::ClobberMemory();
  }
}

// Floor for a picture that replaces the earlier one and outlives a power cut: an already built
// picture written once into a new file, its data flushed, renamed over the earlier one, the folder
// flushed.
void BM_WriteFloor(benchmark::State& state) {
  const std::string path = bench_dir() + "/floor.bmp";
  const std::string temp = path + ".new";
  const int folder = open(bench_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, buffers().image.data(), BMP_FILE_SIZE) != static_cast<ssize_t>(BMP_FILE_SIZE) ||
        fdatasync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0 || fsync(folder) != 0)
      state.SkipWithError("write");
  }
  if (folder >= 0) close(folder);
}

#ifdef TARNWICK_HAVE_OPENCV
// The same job as OpenCV users do it: scale the 16-bit frame to 8 bits over its range, a blue-to-red
// colour map, a BMP encoded into memory.
void BM_OpenCvPeer(benchmark::State& state) {
  const Payload& payload = payload_for(state);
  std::vector<unsigned char> encoded;
  for (auto _ : state) {
    const cv::Mat words(FRAME_HEIGHT, FRAME_WIDTH, CV_16UC1,
                        const_cast<unsigned char*>(payload.data() + 2 * IMAGE_FIRST_WORD));
    double lo = 0, hi = 0;
    cv::minMaxLoc(words, &lo, &hi);
    cv::Mat levels, colours;
    words.convertTo(levels, CV_8U, 255.0 / (hi - lo + 1), -lo * 255.0 / (hi - lo + 1));
    cv::applyColorMap(levels, colours, cv::COLORMAP_JET);
    cv::imencode(".bmp", colours, encoded);
    benchmark::DoNotOptimize(encoded.data());
  }
}
BENCHMARK(BM_OpenCvPeer)->Arg(0)->Arg(1);
#endif

BENCHMARK(BM_FrameRange)->Arg(0)->Arg(1);
BENCHMARK(BM_BuildImage)->Arg(0)->Arg(1);
BENCHMARK(BM_CopyFloor)->Arg(0)->Arg(1);
BENCHMARK(BM_SaveBmp)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteFloor);

// Keeps each benchmark's time per frame, for the ratios.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

// A ratio shown as a figure only, with no goal.
void figure(const Collector& c, const char* what, const std::string& mine, const std::string& other) {
  const auto a = c.ns.find(mine), b = c.ns.find(other);
  if (a != c.ns.end() && b != c.ns.end()) std::printf("  %-44s %7.2f\n", what, a->second / b->second);
}

void goal(const Collector& c, const char* what, const std::string& mine, const std::string& other,
          double limit, bool at_most) {
  const auto a = c.ns.find(mine), b = c.ns.find(other);
  if (a == c.ns.end() || b == c.ns.end()) return;
  const double ratio = a->second / b->second;
  const bool met = at_most ? ratio <= limit : ratio >= limit;
  std::printf("  %-44s %7.2f   goal %s %.1f   %s\n", what, ratio, at_most ? "<=" : ">=", limit,
              met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::filesystem::remove_all(bench_dir());

  std::printf("\nratios (time per frame / time per frame):\n");
  for (const char* load : {"0", "1"}) {
    const std::string tag = std::string("/") + load;
    std::printf(" %s payload:\n", load[0] == '0' ? "realistic" : "adversarial");
    figure(collector, "image built / copy floor", "BM_BuildImage" + tag, "BM_CopyFloor" + tag);
    goal(collector, "save_bmp / write floor", "BM_SaveBmp" + tag, "BM_WriteFloor", 1.5, true);
    goal(collector, "OpenCV peer / image built (speed-up)", "BM_OpenCvPeer" + tag, "BM_BuildImage" + tag, 2.0,
         false);
  }
  return 0;
}
