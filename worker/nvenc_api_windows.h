/*
 * Mirrors the memory that the NVENC driver shares with its caller: constants, parameter blocks and
 * a table of entry points, with no logic beyond the packing of version words. A caller has the
 * driver fill functionList, opens a session through it and passes the resulting encoder handle to
 * the other calls. Handles then link the blocks: a registered resource is mapped, the mapped
 * handle and a bitstream buffer go into picParams, and lockBitstream gives access to the encoded
 * bytes. The layout checks hold only with 8-byte pointers, so a 32-bit build stops at compile
 * time.
 */
#pragma once
// Our own declarations of the parts of NVIDIA's NVENC API 12.0 that the worker
// uses (included only by Windows code).
//
// The API's parameter blocks are declared here limited to the members the encoder
// sets or reads; everything else is opaque reserved space of the size the driver
// expects. Every block is zero-filled before use and carries its 12.0 version
// word; static_asserts pin the layout of each member we touch.

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace tarno::worker {

namespace nvenc {

using status = int32_t;  // 0 is success
// NVENC error codes are positive, so a test for a negative value, as with HRESULT, would miss
// them; compare with this constant instead.
constexpr status success = 0;

// The major number sits in the low bits and the minor number starts at bit 24, so 12.0 packs to
// plain 12 while 12.1 would give 0x0100000C. The driver's maximum uses the other packing below,
// and the two must not be compared with each other.
constexpr uint32_t apiMajor = 12, apiMinor = 0;
constexpr uint32_t apiVersion = apiMajor | (apiMinor << 24);
// NvEncodeAPIGetMaxSupportedVersion reports major × 16 + minor.
constexpr uint32_t requiredMaxVersion = apiMajor << 4 | apiMinor;  // 192
// The block's own revision goes in from bit 16 and the fixed tag 7 in bits 28 to 30. Revision 2
// gives 0xC | 0x20000 | 0x70000000 = 0x7002000C.
constexpr uint32_t structVersion(uint32_t v) { return apiVersion | (v << 16) | (0x7u << 28); }
// Some blocks also need bit 31: revision 5 becomes 0xF005000C. The driver refuses a version word
// it does not expect, so the two forms are not interchangeable.
constexpr uint32_t extendedStructVersion(uint32_t v) { return structVersion(v) | (1u << 31); }

// These revisions belong to the layouts below. Changing apiMajor or apiMinor alters all these
// words at once, so each revision, size and offset then has to be checked against the new API.
constexpr uint32_t functionListVersion = structVersion(2);
constexpr uint32_t openSessionVersion = structVersion(1);
constexpr uint32_t presetConfigVersion = extendedStructVersion(4);
constexpr uint32_t configVersion = extendedStructVersion(8);
constexpr uint32_t rcParamsVersion = structVersion(1);
constexpr uint32_t initializeVersion = extendedStructVersion(5);
constexpr uint32_t reconfigureVersion = extendedStructVersion(1);
constexpr uint32_t registerResourceVersion = structVersion(4);
constexpr uint32_t createBitstreamVersion = structVersion(1);
constexpr uint32_t mapInputVersion = structVersion(4);
constexpr uint32_t picParamsVersion = extendedStructVersion(6);
constexpr uint32_t lockBitstreamVersion = structVersion(2);

// {6BC82762-4E63-4CA4-AA85-1E50F321F6BF}
constexpr GUID codecH264 = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
// {F581CFB8-88D6-4381-93F0-DF13F9C27DAB}
constexpr GUID presetP2 = {0xf581cfb8, 0x88d6, 0x4381, {0x93, 0xf0, 0xdf, 0x13, 0xf9, 0xc2, 0x7d, 0xab}};
// {0727BCAA-78C4-4C83-8C2F-EF3DFF267C6A}
constexpr GUID profileBaseline = {0x0727bcaa, 0x78c4, 0x4c83, {0x8c, 0x2f, 0xef, 0x3d, 0xff, 0x26, 0x7c, 0x6a}};

constexpr uint32_t tuningUltraLowLatency = 3;
// Zero, like resourceTypeDirectX, usageInputImage and multiPassDisabled, so a zero-filled block
// already holds these values before they are assigned.
constexpr uint32_t deviceTypeDirectX = 0;
constexpr uint32_t resourceTypeDirectX = 0;
constexpr uint32_t bufferFormatARGB = 0x01000000;  // B, G, R, A bytes: DXGI_FORMAT_B8G8R8A8_UNORM
constexpr uint32_t usageInputImage = 0;
constexpr uint32_t rcModeCBR = 2;
constexpr uint32_t frameFieldModeFrame = 1;
constexpr uint32_t mvPrecisionQuarterPel = 3;
constexpr uint32_t entropyCAVLC = 2;
constexpr uint32_t multiPassDisabled = 0;
constexpr uint32_t picStructFrame = 1;
constexpr uint32_t picTypeIDR = 3;
// Picture flags for a requested key frame: IDR, with the parameter sets written.
constexpr uint32_t picFlagForceIDR = 0x2;
constexpr uint32_t picFlagOutputSPSPPS = 0x4;
constexpr uint32_t keyFramePicFlags = picFlagForceIDR | picFlagOutputSPSPPS;  // 6

// Bits of the rate-control flag word.
constexpr uint32_t rcEnableAQ = 1u << 3;
// These are masks, not bit-fields, because C++ leaves bit-field placement to the compiler. A
// preset may have set other bits in the same word, so change one with |= or &= ~ to keep the rest.
constexpr uint32_t rcEnableLookahead = 1u << 5;
constexpr uint32_t rcEnableTemporalAQ = 1u << 8;
constexpr uint32_t rcZeroReorderDelay = 1u << 9;
// Bits of the H.264 flag word.
constexpr uint32_t h264OutputAUD = 1u << 6;
// Repeats SPS and PPS with IDR frames, so a decoder that joins late can start at one;
// picFlagOutputSPSPPS asks for them on a single picture.
constexpr uint32_t h264RepeatSPSPPS = 1u << 12;

// Video usability information of the H.264 configuration.
struct h264VUI {
  uint32_t overscanInfoPresent;
  uint32_t overscanInfo;
  uint32_t videoSignalTypePresent;
  uint32_t videoFormat;
  uint32_t videoFullRange;
  // In H.264 the colour description is nested inside the video signal type, so the three colour
  // values below reach the stream only when this and videoSignalTypePresent are both nonzero.
  uint32_t colourDescriptionPresent;
  uint32_t colourPrimaries;
  uint32_t transferCharacteristics;
  uint32_t colourMatrix;
  // The nine words above take 9 × 4 = 36 bytes.
  uint8_t rest[112 - 36];
};
static_assert(sizeof(h264VUI) == 112);

// Gap sizes are written as end offset minus start offset: gap0 covers bytes 12 to 44, gap1 48 to
// 60 and gap2 64 to 72. Naming another member means splitting a gap without moving what follows
// it.
struct h264Config {
  uint32_t flags;
  uint32_t level;
  uint32_t idrPeriod;
  uint8_t gap0[44 - 12];
  uint32_t entropyCodingMode;
  uint8_t gap1[60 - 48];
  uint32_t maxNumRefFrames;
  uint8_t gap2[72 - 64];
  h264VUI vui;
  uint8_t rest[1792 - 184];
};
static_assert(offsetof(h264Config, entropyCodingMode) == 44);
static_assert(offsetof(h264Config, maxNumRefFrames) == 60);
static_assert(offsetof(h264Config, vui) == 72);
static_assert(sizeof(h264Config) == 1792);

struct rcParams {
  uint32_t version;
  uint32_t rateControlMode;
  uint32_t constQP[3];
  uint32_t averageBitRate;
  uint32_t maxBitRate;
  // Counted in bits, not bytes. One frame's share at 2,000,000 bits per second and 60 frames per
  // second is about 33,333.
  uint32_t vbvBufferSize;
  uint32_t vbvInitialDelay;
  uint32_t flags;
  // Must be a byte array: the next member sits at byte 90, which is not a multiple of 4, so
  // padding made of 32-bit words could not end there.
  uint8_t gap0[90 - 40];
  uint16_t lookaheadDepth;
  uint8_t gap1[100 - 92];
  uint32_t multiPass;
  uint8_t rest[128 - 104];
};
static_assert(offsetof(rcParams, averageBitRate) == 20);
static_assert(offsetof(rcParams, flags) == 36);
static_assert(offsetof(rcParams, lookaheadDepth) == 90);
static_assert(offsetof(rcParams, multiPass) == 100);
static_assert(sizeof(rcParams) == 128);

struct config {
  uint32_t version;
  GUID profileGUID;
  uint32_t gopLength;
  // The distance between P frames: 1 gives no B frames, which would otherwise add reordering
  // delay.
  int32_t frameIntervalP;
  uint32_t monoChromeEncoding;
  uint32_t frameFieldMode;
  uint32_t mvPrecision;
  rcParams rc;
  // Byte 168 is already a multiple of 8, so alignas moves nothing here; it raises the alignment of
  // the whole struct to 8, which the blocks that embed it rely on.
  alignas(8) h264Config h264;  // first member of the codec union
  uint8_t rest[3584 - 168 - 1792];
};
static_assert(offsetof(config, gopLength) == 20);
static_assert(offsetof(config, rc) == 40);
static_assert(offsetof(config, h264) == 168);
static_assert(sizeof(config) == 3584);

struct presetConfig {
  uint32_t version;
  // The embedded config has a version word of its own, which must be set along with the outer one
  // before the preset is queried.
  alignas(8) config preset;
  uint8_t rest[5128 - 8 - 3584];
};
static_assert(offsetof(presetConfig, preset) == 8);
static_assert(sizeof(presetConfig) == 5128);

struct initializeParams {
  uint32_t version;
  GUID encodeGUID;
  GUID presetGUID;
  uint32_t encodeWidth;
  uint32_t encodeHeight;
  uint32_t darWidth;
  uint32_t darHeight;
  uint32_t frameRateNum;
  uint32_t frameRateDen;
  uint32_t enableEncodeAsync;
  // When nonzero, NVENC picks the picture types itself, and a key frame is requested through
  // picParams::encodePicFlags instead of pictureType.
  uint32_t enablePTD;
  uint32_t flags;
  // Ends at byte 76; the compiler adds 4 bytes of padding so that privData starts at 80.
  uint32_t privDataSize;
  void* privData;
  // A plain pointer, so the config must outlive the call that reads it. It carries configVersion,
  // and its rc member carries rcParamsVersion, which makes three version words for one
  // initialization.
  config* encodeConfig;
  // The upper bound for later size changes through reconfigureEncoder, fixed when the encoder is
  // initialized.
  uint32_t maxEncodeWidth;
  uint32_t maxEncodeHeight;
  uint8_t meHintCounts[32];
  uint32_t tuningInfo;
  uint32_t bufferFormat;
  uint8_t rest[1808 - 144];
};
static_assert(offsetof(initializeParams, frameRateNum) == 52);
static_assert(offsetof(initializeParams, enablePTD) == 64);
static_assert(offsetof(initializeParams, encodeConfig) == 88);
static_assert(offsetof(initializeParams, maxEncodeWidth) == 96);
static_assert(offsetof(initializeParams, tuningInfo) == 136);
static_assert(sizeof(initializeParams) == 1808);

struct reconfigureParams {
  uint32_t version;
  // A complete block with its own initializeVersion, not a list of changes: values that should
  // stay as they are must be filled in again.
  alignas(8) initializeParams reInit;
  uint32_t flags;  // resetEncoder (bit 0), forceIDR (bit 1): both left clear
  uint8_t rest[4];
};
static_assert(offsetof(reconfigureParams, reInit) == 8);
static_assert(offsetof(reconfigureParams, flags) == 1816);
static_assert(sizeof(reconfigureParams) == 1824);

struct openSessionParams {
  uint32_t version;
  uint32_t deviceType;
  void* device;
  void* reserved;
  // Takes the packed apiVersion constant (12), not the 192 form. Inside this struct the member
  // hides the constant of the same name.
  uint32_t apiVersion;
  uint8_t rest[1552 - 28];
};
static_assert(offsetof(openSessionParams, apiVersion) == 24);
static_assert(sizeof(openSessionParams) == 1552);

struct registerResource {
  uint32_t version;
  uint32_t resourceType;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t subResourceIndex;
  void* resourceToRegister;
  // Written by the driver. This handle goes into mapInputResource and finally to
  // unregisterResource.
  void* registeredResource;
  uint32_t bufferFormat;
  uint32_t bufferUsage;
  uint8_t rest[1536 - 48];
};
static_assert(offsetof(registerResource, resourceToRegister) == 24);
static_assert(offsetof(registerResource, bufferUsage) == 44);
static_assert(sizeof(registerResource) == 1536);

struct createBitstreamBuffer {
  uint32_t version;
  uint32_t size;
  uint32_t memoryHeap;
  uint32_t reserved;
  // Written by the driver. The same handle serves as outputBitstream in picParams and
  // lockBitstream, and goes to destroyBitstreamBuffer at the end.
  void* bitstreamBuffer;
  uint8_t rest[776 - 24];
};
static_assert(offsetof(createBitstreamBuffer, bitstreamBuffer) == 16);
static_assert(sizeof(createBitstreamBuffer) == 776);

struct mapInputResource {
  uint32_t version;
  uint32_t subResourceIndex;
  void* inputResource;
  void* registeredResource;
  // Written by the driver and used as picParams::inputBuffer. Unmapping takes this handle, not the
  // registered one.
  void* mappedResource;
  uint32_t mappedBufferFmt;
  uint8_t rest[1544 - 36];
};
static_assert(offsetof(mapInputResource, mappedBufferFmt) == 32);
static_assert(sizeof(mapInputResource) == 1544);

struct picParams {
  uint32_t version;
  uint32_t inputWidth;
  uint32_t inputHeight;
  uint32_t inputPitch;
  uint32_t encodePicFlags;
  uint32_t frameIdx;
  uint64_t inputTimeStamp;
  uint64_t inputDuration;
  void* inputBuffer;
  void* outputBitstream;
  void* completionEvent;
  uint32_t bufferFmt;
  uint32_t pictureStruct;
  uint32_t pictureType;
  // Codec-specific picture parameters and reserved space, all zero. Sized above
  // the driver's block so that nothing it reads lies outside this one.
  uint8_t rest[4096 - 76];
};
static_assert(offsetof(picParams, inputTimeStamp) == 24);
static_assert(offsetof(picParams, inputBuffer) == 40);
static_assert(offsetof(picParams, pictureType) == 72);

struct lockBitstream {
  uint32_t version;
  uint32_t flags;  // doNotWait clear: wait for the output
  void* outputBitstream;
  uint32_t* sliceOffsets;
  uint32_t frameIdx;
  uint32_t hwEncodeStatus;
  uint32_t numSlices;
  uint32_t bitstreamSizeInBytes;
  uint64_t outputTimeStamp;
  uint64_t outputDuration;
  // Valid only until unlockBitstream, so the bitstreamSizeInBytes bytes must be used or copied
  // before that. Unlocking takes the outputBitstream handle, not this pointer.
  void* bitstreamBufferPtr;
  uint32_t pictureType;
  uint32_t pictureStruct;
  uint8_t rest[1544 - 72];
};
static_assert(offsetof(lockBitstream, bitstreamSizeInBytes) == 36);
static_assert(offsetof(lockBitstream, outputTimeStamp) == 40);
static_assert(offsetof(lockBitstream, bitstreamBufferPtr) == 56);
static_assert(offsetof(lockBitstream, pictureType) == 64);
static_assert(sizeof(lockBitstream) == 1544);

using fnOpenSessionEx = status(WINAPI*)(openSessionParams*, void** encoder);
using fnGetPresetConfigEx = status(WINAPI*)(void* encoder, GUID codec, GUID preset, uint32_t tuning, presetConfig*);
using fnInitialize = status(WINAPI*)(void* encoder, initializeParams*);
using fnCreateBitstream = status(WINAPI*)(void* encoder, createBitstreamBuffer*);
using fnDestroyBitstream = status(WINAPI*)(void* encoder, void* bitstream);
using fnEncodePicture = status(WINAPI*)(void* encoder, picParams*);
using fnLockBitstream = status(WINAPI*)(void* encoder, lockBitstream*);
using fnUnlockBitstream = status(WINAPI*)(void* encoder, void* bitstream);
using fnMapInput = status(WINAPI*)(void* encoder, mapInputResource*);
using fnUnmapInput = status(WINAPI*)(void* encoder, void* mapped);
using fnDestroyEncoder = status(WINAPI*)(void* encoder);
using fnRegisterResource = status(WINAPI*)(void* encoder, registerResource*);
using fnUnregisterResource = status(WINAPI*)(void* encoder, void* registered);
using fnReconfigure = status(WINAPI*)(void* encoder, reconfigureParams*);

// The table NvEncodeAPICreateInstance fills: a version word, then entry points in
// the API's fixed order (only the ones we call are named).
struct functionList {
  uint32_t version;
  uint32_t reserved;
  // Position alone decides which function a member calls: slot n lies at byte 8 + 8n, so these 11
  // entries put initializeEncoder in slot 11, at byte 96. A wrong count would call another
  // function through the wrong signature.
  void* slots0[11];  // session and capability queries we do not use
  fnInitialize initializeEncoder;
  void* slots1[2];
  // From here some members share a name with a parameter block and hide it inside this struct,
  // which is why the function types are declared beforehand.
  fnCreateBitstream createBitstreamBuffer;
  fnDestroyBitstream destroyBitstreamBuffer;
  fnEncodePicture encodePicture;
  fnLockBitstream lockBitstream;
  fnUnlockBitstream unlockBitstream;
  void* slots2[6];
  fnMapInput mapInputResource;
  fnUnmapInput unmapInputResource;
  fnDestroyEncoder destroyEncoder;
  void* slots3[1];
  fnOpenSessionEx openEncodeSessionEx;
  fnRegisterResource registerResource;
  fnUnregisterResource unregisterResource;
  fnReconfigure reconfigureEncoder;
  void* slots4[6];
  fnGetPresetConfigEx getEncodePresetConfigEx;
  // Slots 40 to 317. With them the table has 318 entries and 8 + 318 × 8 = 2552 bytes, the space
  // the driver may write to.
  void* slots5[1 + 277];
};
static_assert(offsetof(functionList, initializeEncoder) == 8 + 11 * 8);
static_assert(offsetof(functionList, createBitstreamBuffer) == 8 + 14 * 8);
static_assert(offsetof(functionList, mapInputResource) == 8 + 25 * 8);
static_assert(offsetof(functionList, openEncodeSessionEx) == 8 + 29 * 8);
static_assert(offsetof(functionList, reconfigureEncoder) == 8 + 32 * 8);
static_assert(offsetof(functionList, getEncodePresetConfigEx) == 8 + 39 * 8);
static_assert(sizeof(functionList) == 8 + (41 + 277) * 8);

using fnGetMaxSupportedVersion = status(WINAPI*)(uint32_t* version);
using fnCreateInstance = status(WINAPI*)(functionList*);

}  // namespace nvenc

}  // namespace tarno::worker
