// SPDX-License-Identifier: MIT
// Render endpoints through the system's endpoint enumerator and each endpoint's property store.
#include "os/win32/win32_audio.h"

#include "os/win32/windows_api.h"

#include <new>
#include <string>
#include <utility>

namespace quillon::os::win32 {
namespace {

// The class and interface of the endpoint enumerator and the two endpoint properties read.
constexpr GUID kMMDeviceEnumeratorClass = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr GUID kIMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr PROPERTYKEY kDeviceIdTextKey = {{0xB3F8FA53, 0x0004, 0x438E, {0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B, 0xFC}}, 2};
constexpr PROPERTYKEY kFormFactorKey = {{0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 0};

// Owns one COM interface reference.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { Reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    T** Out() { Reset(); return &p_; }
    T* operator->() const { return p_; }
    T* Get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    void Reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T* p_ = nullptr;
};

// COM for the duration of one call. A thread whose COM already runs in the other apartment
// model keeps it as it is; only our own successful initialisation is undone.
class ComScope {
public:
    ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool Usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
    HRESULT Result() const { return hr_; }

private:
    HRESULT hr_;
};

class PropValue {
public:
    PropValue() { ::PropVariantInit(&v_); }
    ~PropValue() { ::PropVariantClear(&v_); }
    PropValue(const PropValue&) = delete;
    PropValue& operator=(const PropValue&) = delete;
    PROPVARIANT* Get() { return &v_; }
    const PROPVARIANT& operator*() const { return v_; }

private:
    PROPVARIANT v_;
};

void ReadEndpoint(IMMDevice* device, AudioEndpoint* endpoint) {
    ComRef<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.Out())) || !store) return;
    {
        PropValue text;
        if (SUCCEEDED(store->GetValue(kDeviceIdTextKey, text.Get())) && (*text).vt == VT_LPWSTR && (*text).pwszVal) {
            endpoint->hasDeviceIdText = true;
            endpoint->deviceIdText = reinterpret_cast<const char16_t*>((*text).pwszVal);
        }
    }
    {
        PropValue form;
        if (SUCCEEDED(store->GetValue(kFormFactorKey, form.Get())) && (*form).vt == VT_UI4) {
            endpoint->hasFormFactor = true;
            endpoint->formFactor = (*form).ulVal;
        }
    }
}

// A failed COM call as the thread's last error, as every call of this layer leaves it: the Win32
// error inside a Win32-facility HRESULT, else the HRESULT itself (a null result: ERROR_GEN_FAILURE).
bool FailCom(HRESULT hr) {
    DWORD error = ERROR_GEN_FAILURE;
    if (FAILED(hr)) error = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
    ::SetLastError(error);
    return false;
}

}  // namespace

bool EnumerateRenderEndpoints(std::vector<AudioEndpoint>* endpoints) {
    if (!endpoints) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ComScope com;
    if (!com.Usable()) return FailCom(com.Result());
    ComRef<IMMDeviceEnumerator> enumerator;
    HRESULT hr = ::CoCreateInstance(kMMDeviceEnumeratorClass, nullptr, CLSCTX_ALL, kIMMDeviceEnumerator,
                                    reinterpret_cast<void**>(enumerator.Out()));
    if (FAILED(hr) || !enumerator) return FailCom(hr);
    ComRef<IMMDeviceCollection> collection;
    hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, collection.Out());
    if (FAILED(hr) || !collection) return FailCom(hr);
    UINT count = 0;
    hr = collection->GetCount(&count);
    if (FAILED(hr)) return FailCom(hr);
    try {
        std::vector<AudioEndpoint> found;
        found.reserve(count);
        for (UINT i = 0; i < count; ++i) {
            ComRef<IMMDevice> device;
            AudioEndpoint endpoint;
            if (SUCCEEDED(collection->Item(i, device.Out())) && device) ReadEndpoint(device.Get(), &endpoint);
            found.push_back(std::move(endpoint));
        }
        *endpoints = std::move(found);
    } catch (const std::bad_alloc&) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

}  // namespace quillon::os::win32
