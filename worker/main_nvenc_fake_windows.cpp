// A stand-in for NVIDIA's encoder library, for the Wine tests of the worker's NVENC
// code: it exports the two entry points, checks every setting the worker must
// make against the values the stream needs, and hands back small Annex B access
// units. Installed as nvEncodeAPI64.dll in a test prefix's system directory; never
// shipped.
//
// TARNO_FAKE_NVENC selects the driver it pretends to be: "old" (API 11.1),
// "session" (opening a session fails with status 10); anything else works.
// A failed check returns NV_ENC_ERR_INVALID_PARAM (8) and names the setting on
// standard error.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "worker/nvenc_api_windows.h"

using namespace tarno::worker;

namespace {

constexpr nvenc::status invalidParam = 8;
constexpr nvenc::status outOfMemory = 10;
// Returned only where presetConfig and NvEncodeAPICreateInstance compare versions themselves. The
// other functions test their version with EXPECT_FIELD, so a mismatch there comes back as
// invalidParam and is named on standard error.
constexpr nvenc::status invalidVersion = 15;

// What the preset hands out: deliberately different from what the worker needs,
// so that only the worker's own settings can satisfy the checks.
constexpr uint32_t presetLevel = 51;
// The preset switches on all three features, and initialize refuses a configuration with any of
// them still set, so the caller has to clear them.
constexpr uint32_t presetRCFlags = nvenc::rcEnableAQ | nvenc::rcEnableLookahead | nvenc::rcEnableTemporalAQ;

// State of one encoder, allocated by openSession and freed by destroyEncoder; its address is the
// encoder handle passed to the calls in between. initialize stores the size and frame rate that
// later calls are compared with, encodePicture leaves its result in the pending fields, and
// lockBitstream turns that into bytes.
struct session {
  nvenc::config config{};
  uint32_t width = 0, height = 0, fps = 0;
  uint32_t nextFrame = 0;
  uint64_t pendingTimestamp = 0;
  bool pendingIDR = false;
  bool first = true;
  std::vector<uint8_t> output;
  // Each counter tracks live objects, and its address doubles as the handle given to the caller. A
  // handle of another kind or from another session therefore fails the pointer comparison. This
  // relies on the session staying at one address.
  int registered = 0, buffers = 0, mapped = 0;
};

std::string mode() {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* m = std::getenv("TARNO_FAKE_NVENC");
  return m != nullptr ? m : "";
}

nvenc::status bad(const char* what) {
  std::fprintf(stderr, "fake nvenc: unexpected %s\n", what);
  return invalidParam;
}

// Returns from the enclosing function on failure, so it fits only functions that return
// nvenc::status. #cond turns the condition's source text into the message, and the do/while lets
// the macro act as one statement. Checks run in order: a pointer has to be tested before the line
// that dereferences it.
#define EXPECT_FIELD(cond) \
  do {                     \
    if (!(cond)) return bad(#cond); \
  } while (0)

bool sameGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The rate control the worker must ask for at bitrate b and f frames per second.
nvenc::status checkRate(const nvenc::config& c, uint32_t b, uint32_t f) {
  EXPECT_FIELD(c.rc.rateControlMode == nvenc::rcModeCBR);
  EXPECT_FIELD(c.rc.averageBitRate == b && c.rc.maxBitRate == b);
  // The buffer holds one frame's worth of bits, rounded down: 1,000,000 bit/s at 30 frames per
  // second gives 33,333. When b is smaller than f the division gives 0, so 1 is used instead. f
  // must not be zero; initialize tests the frame rate before it calls here.
  uint32_t vbv = b / f > 0 ? b / f : 1;
  EXPECT_FIELD(c.rc.vbvBufferSize == vbv && c.rc.vbvInitialDelay == vbv);
  return nvenc::success;
}

nvenc::status WINAPI openSession(nvenc::openSessionParams* p, void** encoder) {
  // Comes before the parameter checks, so this mode gives the same status whatever was passed, and
  // *encoder is not written.
  if (mode() == "session") return outOfMemory;
  EXPECT_FIELD(p->version == nvenc::openSessionVersion);
  EXPECT_FIELD(p->deviceType == nvenc::deviceTypeDirectX && p->device != nullptr);
  EXPECT_FIELD(p->apiVersion == nvenc::apiVersion);
  *encoder = new session();
  return nvenc::success;
}

nvenc::status WINAPI presetConfig(void*, GUID codec, GUID preset, uint32_t tuning, nvenc::presetConfig* p) {
  EXPECT_FIELD(sameGUID(codec, nvenc::codecH264) && sameGUID(preset, nvenc::presetP2));
  EXPECT_FIELD(tuning == nvenc::tuningUltraLowLatency);
  // Both the outer structure and the configuration nested in it carry a version, and the caller
  // must fill in both before the call.
  if (p->version != nvenc::presetConfigVersion || p->preset.version != nvenc::configVersion) return invalidVersion;
  auto& c = p->preset;
  // initialize wants twice the frame rate here, which 250 meets only at 125 frames per second.
  c.gopLength = 250;
  c.frameIntervalP = 3;
  c.frameFieldMode = nvenc::frameFieldModeFrame;
  c.rc.version = nvenc::rcParamsVersion;
  c.rc.rateControlMode = 1;  // VBR
  c.rc.flags = presetRCFlags;
  c.rc.lookaheadDepth = 8;
  c.rc.multiPass = 1;
  // Unlike the values around it, this one must come back unchanged in initialize, which shows that
  // the caller started from the preset's configuration and did not build its own from nothing.
  c.h264.level = presetLevel;
  c.h264.entropyCodingMode = 1;  // CABAC
  c.h264.maxNumRefFrames = 4;
  return nvenc::success;
}

nvenc::status WINAPI initialize(void* e, nvenc::initializeParams* p) {
  auto* s = static_cast<session*>(e);
  EXPECT_FIELD(p->version == nvenc::initializeVersion);
  EXPECT_FIELD(sameGUID(p->encodeGUID, nvenc::codecH264) && sameGUID(p->presetGUID, nvenc::presetP2));
  EXPECT_FIELD(p->tuningInfo == nvenc::tuningUltraLowLatency);
  EXPECT_FIELD(p->encodeWidth > 0 && p->darWidth == p->encodeWidth && p->maxEncodeWidth == p->encodeWidth);
  EXPECT_FIELD(p->encodeHeight > 0 && p->darHeight == p->encodeHeight && p->maxEncodeHeight == p->encodeHeight);
  EXPECT_FIELD(p->frameRateNum > 0 && p->frameRateDen == 1);
  EXPECT_FIELD(p->enableEncodeAsync == 0 && p->enablePTD == 1);
  EXPECT_FIELD(p->encodeConfig != nullptr);
  const auto& c = *p->encodeConfig;
  uint32_t f = p->frameRateNum;
  EXPECT_FIELD(c.version == nvenc::configVersion);
  EXPECT_FIELD(sameGUID(c.profileGUID, nvenc::profileBaseline));
  // A key picture every two seconds: at 30 frames per second both this and idrPeriod below must be
  // 60. A frameIntervalP of 1 means no B-frames, so pictures leave in the order they came in.
  EXPECT_FIELD(c.gopLength == 2 * f && c.frameIntervalP == 1);
  EXPECT_FIELD(c.frameFieldMode == nvenc::frameFieldModeFrame && c.mvPrecision == nvenc::mvPrecisionQuarterPel);
  // The configuration's own average is passed as the bitrate, so any bitrate is accepted as long
  // as the maximum and the buffer sizes agree with it.
  if (auto st = checkRate(c, c.rc.averageBitRate, f); st != nvenc::success) return st;
  EXPECT_FIELD((c.rc.flags & (nvenc::rcEnableAQ | nvenc::rcEnableTemporalAQ | nvenc::rcEnableLookahead)) == 0);
  EXPECT_FIELD((c.rc.flags & nvenc::rcZeroReorderDelay) != 0);
  EXPECT_FIELD(c.rc.lookaheadDepth == 0 && c.rc.multiPass == nvenc::multiPassDisabled);
  EXPECT_FIELD((c.h264.flags & nvenc::h264OutputAUD) != 0 && (c.h264.flags & nvenc::h264RepeatSPSPPS) != 0);
  EXPECT_FIELD(c.h264.idrPeriod == 2 * f);
  EXPECT_FIELD(c.h264.entropyCodingMode == nvenc::entropyCAVLC && c.h264.maxNumRefFrames == 1);
  EXPECT_FIELD(c.h264.level == presetLevel);  // the preset's level stays
  EXPECT_FIELD(c.h264.vui.videoSignalTypePresent == 1 && c.h264.vui.videoFormat == 5 && c.h264.vui.videoFullRange == 0);
  EXPECT_FIELD(c.h264.vui.colourDescriptionPresent == 1 && c.h264.vui.colourPrimaries == 1 &&
               c.h264.vui.transferCharacteristics == 1 && c.h264.vui.colourMatrix == 1);
  // Stored only after every check has passed, so a refused call leaves the session as it was. The
  // configuration is copied, and the caller's need not outlive the call.
  s->config = c;
  s->width = p->encodeWidth;
  s->height = p->encodeHeight;
  s->fps = f;
  return nvenc::success;
}

nvenc::status WINAPI registerResource(void* e, nvenc::registerResource* r) {
  auto* s = static_cast<session*>(e);
  EXPECT_FIELD(r->version == nvenc::registerResourceVersion);
  EXPECT_FIELD(r->resourceType == nvenc::resourceTypeDirectX && r->resourceToRegister != nullptr);
  // The size must match what initialize stored, so registration has to come after it.
  EXPECT_FIELD(r->width == s->width && r->height == s->height && r->pitch == 0);
  EXPECT_FIELD(r->bufferFormat == nvenc::bufferFormatARGB && r->bufferUsage == nvenc::usageInputImage);
  s->registered++;
  r->registeredResource = &s->registered;
  return nvenc::success;
}

nvenc::status WINAPI unregisterResource(void* e, void* r) {
  auto* s = static_cast<session*>(e);
  EXPECT_FIELD(r == &s->registered);
  s->registered--;
  return nvenc::success;
}

nvenc::status WINAPI createBitstream(void* e, nvenc::createBitstreamBuffer* b) {
  auto* s = static_cast<session*>(e);
  EXPECT_FIELD(b->version == nvenc::createBitstreamVersion);
  s->buffers++;
  b->bitstreamBuffer = &s->buffers;
  return nvenc::success;
}

nvenc::status WINAPI destroyBitstream(void* e, void* b) {
  auto* s = static_cast<session*>(e);
  EXPECT_FIELD(b == &s->buffers);
  s->buffers--;
  return nvenc::success;
}

nvenc::status WINAPI mapInput(void* e, nvenc::mapInputResource* m) {
  auto* s = static_cast<session*>(e);
  EXPECT_FIELD(m->version == nvenc::mapInputVersion && m->registeredResource == &s->registered);
  s->mapped++;
  m->mappedResource = &s->mapped;
  m->mappedBufferFmt = nvenc::bufferFormatARGB;
  return nvenc::success;
}

nvenc::status WINAPI unmapInput(void* e, void* m) {
  auto* s = static_cast<session*>(e);
  // Exactly one mapping may be live here: a second unmap fails, and so does unmapping while two
  // are held.
  EXPECT_FIELD(m == &s->mapped && s->mapped == 1);
  s->mapped--;
  return nvenc::success;
}

nvenc::status WINAPI encodePicture(void* e, nvenc::picParams* p) {
  auto* s = static_cast<session*>(e);
  EXPECT_FIELD(p->version == nvenc::picParamsVersion);
  EXPECT_FIELD(p->inputWidth == s->width && p->inputHeight == s->height);
  // Indices must run 0, 1, 2 without gaps. The counter moves only after all checks pass, so a
  // refused picture does not use up its index.
  EXPECT_FIELD(p->frameIdx == s->nextFrame);
  // Whole microseconds, rounded down: 33,333 at 30 frames per second, 16,666 at 60.
  EXPECT_FIELD(p->inputDuration == 1'000'000 / s->fps);
  EXPECT_FIELD(p->inputBuffer == &s->mapped && p->bufferFmt == nvenc::bufferFormatARGB);
  EXPECT_FIELD(p->outputBitstream == &s->buffers && p->pictureStruct == nvenc::picStructFrame);
  EXPECT_FIELD(p->encodePicFlags == 0 || p->encodePicFlags == nvenc::keyFramePicFlags);
  s->nextFrame++;
  // There is room for one pending picture. Encoding another before lockBitstream overwrites this
  // timestamp and the IDR mark, so the two calls must alternate.
  s->pendingTimestamp = p->inputTimeStamp;
  // The first picture of a stream is an IDR whatever the flags say.
  s->pendingIDR = s->first || p->encodePicFlags == nvenc::keyFramePicFlags;
  s->first = false;
  return nvenc::success;
}

nvenc::status WINAPI lockBitstream(void* e, nvenc::lockBitstream* l) {
  auto* s = static_cast<session*>(e);
  EXPECT_FIELD(l->version == nvenc::lockBitstreamVersion && l->outputBitstream == &s->buffers);
  EXPECT_FIELD(l->flags == 0);  // wait for the output
  // Access unit delimiter, then SPS and PPS before an IDR slice, else a P slice.
  s->output = {0, 0, 0, 1, 0x09, 0xF0};
  // With the six delimiter bytes already in place, an IDR unit comes to 26 bytes and any other to
  // 12.
  if (s->pendingIDR) {
    for (uint8_t b : {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}) s->output.push_back(b);
  } else {
    for (uint8_t b : {0, 0, 0, 1, 0x41, 0x9A}) s->output.push_back(b);
  }
  // Points into the session's own vector, which the next lockBitstream refills and destroyEncoder
  // frees. The caller must be done with the bytes before either.
  l->bitstreamBufferPtr = s->output.data();
  l->bitstreamSizeInBytes = static_cast<uint32_t>(s->output.size());
  l->outputTimeStamp = s->pendingTimestamp;
  l->pictureType = s->pendingIDR ? nvenc::picTypeIDR : 0;
  l->pictureStruct = nvenc::picStructFrame;
  return nvenc::success;
}

nvenc::status WINAPI unlockBitstream(void* e, void* b) {
  auto* s = static_cast<session*>(e);
  EXPECT_FIELD(b == &s->buffers);
  return nvenc::success;
}

// Changes the rate control of a running stream while width and frame rate stay fixed. Going from
// 1,000,000 to 500,000 bit/s at 30 frames per second, the buffer must shrink from 33,333 to 16,666
// too. The frame counter and the first-picture mark are untouched, so numbering continues and the
// change itself causes no IDR.
nvenc::status WINAPI reconfigure(void* e, nvenc::reconfigureParams* r) {
  auto* s = static_cast<session*>(e);
  EXPECT_FIELD(r->version == nvenc::reconfigureVersion);
  EXPECT_FIELD(r->flags == 0);  // no reset, no forced IDR
  EXPECT_FIELD(r->reInit.version == nvenc::initializeVersion && r->reInit.encodeConfig != nullptr);
  EXPECT_FIELD(r->reInit.encodeWidth == s->width && r->reInit.frameRateNum == s->fps);
  const auto& c = *r->reInit.encodeConfig;
  if (auto st = checkRate(c, c.rc.averageBitRate, s->fps); st != nvenc::success) return st;
  s->config = c;
  return nvenc::success;
}

nvenc::status WINAPI destroyEncoder(void* e) {
  auto* s = static_cast<session*>(e);
  // Everything must have been released first, in order.
  EXPECT_FIELD(s->buffers == 0 && s->registered == 0 && s->mapped == 0);
  // Reached only when all counters are exactly zero, so a missing release and a surplus one are
  // both refused. After a refusal the session still exists and its handle stays valid.
  delete s;
  return nvenc::success;
}

}  // namespace

// The major version sits above the low four bits and the minor version in them, so 11.1 is 11 * 16
// + 1 = 177.
extern "C" __declspec(dllexport) nvenc::status WINAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  *version = mode() == "old" ? (11u << 4 | 1u) : nvenc::requiredMaxVersion;
  return nvenc::success;
}

// The functions above have internal linkage, so callers reach them only through this table. On a
// version mismatch no pointer is written.
extern "C" __declspec(dllexport) nvenc::status WINAPI NvEncodeAPICreateInstance(nvenc::functionList* f) {
  if (f->version != nvenc::functionListVersion) return invalidVersion;
  f->openEncodeSessionEx = openSession;
  f->getEncodePresetConfigEx = presetConfig;
  f->initializeEncoder = initialize;
  f->registerResource = registerResource;
  f->unregisterResource = unregisterResource;
  f->createBitstreamBuffer = createBitstream;
  f->destroyBitstreamBuffer = destroyBitstream;
  f->mapInputResource = mapInput;
  f->unmapInputResource = unmapInput;
  f->encodePicture = encodePicture;
  f->lockBitstream = lockBitstream;
  f->unlockBitstream = unlockBitstream;
  f->reconfigureEncoder = reconfigure;
  f->destroyEncoder = destroyEncoder;
  return nvenc::success;
}
