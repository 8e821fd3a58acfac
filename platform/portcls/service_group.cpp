// Service groups: a small fixed set of sinks asked for service together. A
// stream's notification reaches its port's members through one at
// DISPATCH_LEVEL, so the member set is guarded by a spin lock held across the
// calls: once RemoveMember returns, no call into the removed sink is still
// running, and its owner may let it go.
#include <atomic>

#include "platform/km/pool.h"
#include "platform/km/spin_lock.h"
#include "platform/portcls/portcls.h"

namespace pc {

namespace {

constexpr ULONG kServiceGroupTag = km::tag("PcSg");
// A group serves one stream's port pin (and perhaps an observer); more is a misuse.
constexpr ULONG kMaxMembers = 4;

class ServiceGroup final : public IServiceGroup, public km::PoolObject {
public:
    ServiceGroup() {
        KeInitializeSpinLock(&lock_);
        km::setLockRank(&lock_, km::LockRank::ServiceGroup);
    }

    LONG QueryInterface(REFIID iid, PVOID* object) override {
        if (!object) return STATUS_INVALID_PARAMETER;
        if (iid == IID_IUnknown || iid == IID_IServiceSink || iid == IID_IServiceGroup) {
            *object = static_cast<IServiceGroup*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(++references_); }
    ULONG Release() override {
        const LONG left = --references_;
        if (left == 0) delete this;
        return ULONG(left);
    }

    void RequestService() override {
        km::SpinLockGuard guard(lock_);
        for (ULONG i = 0; i < count_; ++i) members_[i]->RequestService();
    }

    NTSTATUS AddMember(PSERVICESINK sink) override {
        if (!sink) return STATUS_INVALID_PARAMETER;
        km::SpinLockGuard guard(lock_);
        for (ULONG i = 0; i < count_; ++i)
            if (members_[i] == sink) return STATUS_SUCCESS;
        if (count_ == kMaxMembers) return STATUS_INSUFFICIENT_RESOURCES;
        sink->AddRef();
        members_[count_++] = sink;
        return STATUS_SUCCESS;
    }

    void RemoveMember(PSERVICESINK sink) override {
        PSERVICESINK removed = nullptr;
        {
            km::SpinLockGuard guard(lock_);
            for (ULONG i = 0; i < count_; ++i) {
                if (members_[i] != sink) continue;
                removed = sink;
                members_[i] = members_[--count_];
                members_[count_] = nullptr;
                break;
            }
        }
        // Released outside the lock: the last reference may run a destructor.
        if (removed) removed->Release();
    }

    // Delayed service (a timer per group) is not offered: every stream here
    // notifies from its own completion path.
    void SupportDelayedService() override {}
    void RequestDelayedService(ULONGLONG) override {}
    void CancelDelayedService() override {}

private:
    ~ServiceGroup() {
        for (ULONG i = 0; i < count_; ++i) members_[i]->Release();
    }

    std::atomic<LONG> references_{1};
    KSPIN_LOCK lock_;
    PSERVICESINK members_[kMaxMembers] = {};
    ULONG count_ = 0;
};

}  // namespace

}  // namespace pc

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN outerUnknown) {
    if (!outServiceGroup) return STATUS_INVALID_PARAMETER;
    *outServiceGroup = nullptr;
    if (outerUnknown) return STATUS_INVALID_PARAMETER;  // groups are never aggregated
    auto* group = new (NonPagedPool, pc::kServiceGroupTag) pc::ServiceGroup;
    if (!group) return STATUS_INSUFFICIENT_RESOURCES;
    *outServiceGroup = group;
    return STATUS_SUCCESS;
}
