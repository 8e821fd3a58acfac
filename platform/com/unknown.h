// IUnknown and the aggregation helpers shared by the kernel's port class objects
// and user-mode COM objects. On this platform NTSTATUS and HRESULT are both
// 32-bit LONGs, so one IUnknown serves both worlds: kernel objects answer
// QueryInterface with STATUS_SUCCESS / STATUS_INVALID_PARAMETER, user-mode ones
// with S_OK / E_NOINTERFACE.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/types.h"

using HRESULT = LONG;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002);
inline constexpr HRESULT E_POINTER = HRESULT(0x80004003);
inline constexpr HRESULT E_FAIL = HRESULT(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = HRESULT(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = HRESULT(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = HRESULT(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = HRESULT(0x800401F9);
inline constexpr HRESULT RPC_E_CHANGED_MODE = HRESULT(0x80010106);

#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif
// The exports of an in-process server (DllGetClassObject, ...).
#define STDAPI extern "C" HRESULT STDMETHODCALLTYPE
#define STDAPI_(type) extern "C" type STDMETHODCALLTYPE

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr IID IID_IUnknown = com::guid("{00000000-0000-0000-C000-000000000046}");
inline constexpr IID IID_IClassFactory = com::guid("{00000001-0000-0000-C000-000000000046}");

struct IUnknown {
    virtual LONG QueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;

// Makes the objects of one class; what DllGetClassObject hands out.
struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, PVOID* object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;

// The inner unknown of an aggregatable object: its identity and reference count.
struct INonDelegatingUnknown {
    virtual LONG NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
using PNONDELEGATINGUNKNOWN = INonDelegatingUnknown*;

// Forwards IUnknown of every interface an object implements to its outer unknown.
#define VELMO_DELEGATE_UNKNOWN(outer)                                                                        \
    LONG QueryInterface(REFIID iid, PVOID* object) override { return (outer)->QueryInterface(iid, object); } \
    ULONG AddRef() override { return (outer)->AddRef(); }                                                    \
    ULONG Release() override { return (outer)->Release(); }

namespace com {

// Releases an interface pointer at scope end; null-safe. Holds the reference it
// is given, it does not add one.
template <typename T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { reset(); }

    void reset(T* p = nullptr) {
        if (p_) p_->Release();
        p_ = p;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    PVOID* putVoid() { return reinterpret_cast<PVOID*>(put()); }
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

}  // namespace com
