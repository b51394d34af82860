// Composition on the GPU: one triangle, the desktop copy sampled upright, the
// pointer blended or inverted, into the B8G8R8A8 texture NVENC reads.

#include "worker/compose_gpu_windows.h"

#include <d3dcompiler.h>

#include "worker/compose_shader.h"
#include "worker/windows_util.h"

namespace tarno::worker {

using Microsoft::WRL::ComPtr;

namespace {

// The 32-byte constant buffer "Params" of the shader.
struct shaderParams {
  float desktopSize[2];
  float cursorPosition[2];
  float cursorSize[2];
  // The shader draws the pointer when this is above zero and compares the rotation with 2.0, 3.0
  // and 4.0 exactly, which works because small integers are exact in a float.
  float visible;
  float rotation;
};
// The field order must match the shader's cbuffer. Direct3D also requires constant buffer sizes in
// multiples of 16 bytes.
static_assert(sizeof(shaderParams) == 32);

}  // namespace

// Stops at the first failure and returns its error, so compose may be called only after this has
// succeeded.
result<> gpuCompositor::create(ID3D11Device* device, frameSize output) {
  device_ = device;
  device_->GetImmediateContext(context_.ReleaseAndGetAddressOf());
  size_ = output;

  D3D11_TEXTURE2D_DESC td{};
  td.Width = static_cast<UINT>(output.width);
  td.Height = static_cast<UINT>(output.height);
  td.MipLevels = 1;
  td.ArraySize = 1;
  td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  td.SampleDesc.Count = 1;
  td.Usage = D3D11_USAGE_DEFAULT;
  td.BindFlags = D3D11_BIND_RENDER_TARGET;
  HRESULT hr = device_->CreateTexture2D(&td, nullptr, output_.GetAddressOf());
  if (FAILED(hr)) return hresultError("GPU 编码纹理创建失败", hr);
  hr = device_->CreateRenderTargetView(output_.Get(), nullptr, renderTarget_.GetAddressOf());
  if (FAILED(hr)) return hresultError("GPU 缩放创建失败", hr);

  // The array's size includes the terminating zero, which is not part of the program text.
  const size_t sourceLength = sizeof composeShaderSource - 1;
  ComPtr<ID3DBlob> code, messages;
  hr = D3DCompile(composeShaderSource, sourceLength, nullptr, nullptr, nullptr, "vs", "vs_4_0",
                  D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, code.GetAddressOf(), messages.GetAddressOf());
  if (FAILED(hr)) return hresultError("GPU 顶点程序编译失败", hr);
  hr = device_->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                   vertexShader_.GetAddressOf());
  if (FAILED(hr)) return hresultError("GPU 顶点程序创建失败", hr);
  // GetAddressOf does not release what a ComPtr holds, so the vertex stage's blobs are let go
  // before the pointers are filled again.
  code.Reset();
  messages.Reset();
  // The same source text is compiled a second time, now with the pixel entry point.
  hr = D3DCompile(composeShaderSource, sourceLength, nullptr, nullptr, nullptr, "ps", "ps_4_0",
                  D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, code.GetAddressOf(), messages.GetAddressOf());
  if (FAILED(hr)) return hresultError("GPU 图像程序编译失败", hr);
  hr = device_->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                  pixelShader_.GetAddressOf());
  if (FAILED(hr)) return hresultError("GPU 图像程序创建失败", hr);

  D3D11_SAMPLER_DESC sd{};
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  // Clamping makes samples at the picture's border repeat the edge pixels instead of mixing in the
  // opposite side.
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sd.MipLODBias = 0;
  sd.MaxAnisotropy = 1;
  sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
  sd.MinLOD = 0;
  sd.MaxLOD = D3D11_FLOAT32_MAX;
  hr = device_->CreateSamplerState(&sd, sampler_.GetAddressOf());
  if (FAILED(hr)) return hresultError("GPU 采样器创建失败", hr);

  D3D11_BUFFER_DESC bd{};
  bd.ByteWidth = sizeof(shaderParams);
  // Default usage lets compose replace the contents with UpdateSubresource.
  bd.Usage = D3D11_USAGE_DEFAULT;
  bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  hr = device_->CreateBuffer(&bd, nullptr, params_.GetAddressOf());
  if (FAILED(hr)) return hresultError("GPU 参数创建失败", hr);

  // With this, compose has a pointer view to bind even before a real pointer image arrives.
  return setPointer(pointerImage{});  // 1×1, fully transparent
}

// The members change only after both the texture and its view exist, so a failure keeps the
// previous pointer together with its matching size.
result<> gpuCompositor::setPointer(const pointerImage& img) {
  D3D11_TEXTURE2D_DESC td{};
  td.Width = static_cast<UINT>(img.width);
  td.Height = static_cast<UINT>(img.height);
  td.MipLevels = 1;
  td.ArraySize = 1;
  td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  td.SampleDesc.Count = 1;
  // An immutable texture gets its contents at creation, so each new image needs a new texture.
  td.Usage = D3D11_USAGE_IMMUTABLE;
  td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  D3D11_SUBRESOURCE_DATA data{};
  data.pSysMem = img.texels.data();
  // Rows are tightly packed at 4 bytes per texel, 128 bytes for a width of 32; the texels must
  // cover width times height.
  data.SysMemPitch = static_cast<UINT>(img.width) * 4;
  ComPtr<ID3D11Texture2D> texture;
  HRESULT hr = device_->CreateTexture2D(&td, &data, texture.GetAddressOf());
  if (FAILED(hr)) return hresultError("鼠标纹理创建失败", hr);
  ComPtr<ID3D11ShaderResourceView> view;
  hr = device_->CreateShaderResourceView(texture.Get(), nullptr, view.GetAddressOf());
  if (FAILED(hr)) return hresultError("鼠标视图创建失败", hr);
  pointerTexture_ = texture;
  pointerView_ = view;
  pointerWidth_ = img.width;
  pointerHeight_ = img.height;
  return {};
}

// The source size must be the upright one: it sets both the letterbox and the scale from uv to
// pointer coordinates. The rotation affects only where the desktop texture is sampled.
void gpuCompositor::compose(ID3D11ShaderResourceView* screen, frameSize source, int rotation,
                            const pointerPlacement& pointer) {
  shaderParams p{};
  p.desktopSize[0] = static_cast<float>(source.width);
  p.desktopSize[1] = static_cast<float>(source.height);
  p.cursorPosition[0] = static_cast<float>(pointer.x);
  p.cursorPosition[1] = static_cast<float>(pointer.y);
  // The size comes from the last successful setPointer, so the shader's bounds test matches the
  // bound texture.
  p.cursorSize[0] = static_cast<float>(pointerWidth_);
  p.cursorSize[1] = static_cast<float>(pointerHeight_);
  p.visible = pointer.visible ? 1.0f : 0.0f;
  p.rotation = static_cast<float>(rotation);
  context_->UpdateSubresource(params_.Get(), 0, nullptr, &p, 0, 0);

  viewportRect v = letterboxViewport(size_.width, size_.height, source.width, source.height);
  D3D11_VIEWPORT vp{};
  vp.TopLeftX = v.left;
  vp.TopLeftY = v.top;
  vp.Width = v.width;
  vp.Height = v.height;
  vp.MinDepth = 0;
  vp.MaxDepth = 1;

  ID3D11RenderTargetView* rtv = renderTarget_.Get();
  context_->OMSetRenderTargets(1, &rtv, nullptr);
  const float black[4] = {0, 0, 0, 1};
  // Clearing ignores the viewport and covers the whole target, so the bars are black in every
  // picture without tracking viewport changes.
  context_->ClearRenderTargetView(rtv, black);
  context_->RSSetViewports(1, &vp);
  context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  // The vertex shader works from the vertex id alone, so there is no vertex data to describe.
  context_->IASetInputLayout(nullptr);
  context_->VSSetShader(vertexShader_.Get(), nullptr, 0);
  context_->PSSetShader(pixelShader_.Get(), nullptr, 0);
  // The order follows the shader's registers: the desktop is t0, the pointer t1.
  ID3D11ShaderResourceView* views[2] = {screen, pointerView_.Get()};
  context_->PSSetShaderResources(0, 2, views);
  ID3D11SamplerState* sampler = sampler_.Get();
  context_->PSSetSamplers(0, 1, &sampler);
  ID3D11Buffer* cb = params_.Get();
  context_->PSSetConstantBuffers(0, 1, &cb);
  // Ids 0, 1 and 2 give uv (0,0), (2,0) and (0,2), which land at (-1,1), (3,1) and (-1,-3). The
  // triangle covers the whole viewport, and the part beyond it is cut off.
  context_->Draw(3, 0);

  // Unbind so NVENC can take the texture at once.
  ID3D11ShaderResourceView* none[2] = {nullptr, nullptr};
  context_->PSSetShaderResources(0, 2, none);
  context_->OMSetRenderTargets(0, nullptr, nullptr);
  // Submits the queued commands now; otherwise they could wait in the context's command buffer.
  context_->Flush();
}

}  // namespace tarno::worker
