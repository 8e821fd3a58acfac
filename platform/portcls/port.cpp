// The three port classes the driver uses. A port binds its miniport at Init:
// it queries the miniport for its port-specific interface and calls the
// miniport's Init with the adapter's unknown, the resources and itself. The
// port holds the miniport for its own lifetime and shows it to the library's
// property dispatch (IPortInternal). Passive level.
#include <atomic>
#include <type_traits>

#include "platform/km/pool.h"
#include "platform/portcls/device_context.h"

namespace pc {

namespace {

constexpr ULONG kPortTag = km::tag("PcPt");

// What a port class adds to IPort: Notify for the cyclic wave port; Notify,
// the miniport's service group and its Service for the DirectMusic port.
template <typename PortInterface>
class PortOperations : public PortInterface {};

template <>
class PortOperations<IPortWaveCyclic> : public IPortWaveCyclic {
public:
    // Inline on the notifying thread: the group's members copy their half now.
    void Notify(PSERVICEGROUP serviceGroup) override {
        if (serviceGroup) serviceGroup->RequestService();
    }
};

// The DirectMusic port joins the group its miniport registers, so that each
// Notify first has the miniport take its service (the capture time), then
// the group's other members (the capture pins) collect their streams' data.
// The joined sink lives inside the port and counts no reference: the group is
// left before the port goes.
template <>
class PortOperations<IPortDMus> : public IPortDMus {
public:
    void Notify(PSERVICEGROUP serviceGroup) override {
        if (serviceGroup) serviceGroup->RequestService();
    }
    void RegisterServiceGroup(PSERVICEGROUP serviceGroup) override {
        if (registered_ == serviceGroup) return;
        leave();
        if (!serviceGroup) return;
        serviceGroup->AddRef();
        if (NT_SUCCESS(serviceGroup->AddMember(&service_))) {
            registered_ = serviceGroup;
        } else {
            serviceGroup->Release();
        }
    }

protected:
    ~PortOperations() { leave(); }
    void bind(IMiniportDMus* miniport) { service_.miniport.store(miniport); }
    void unbind() {
        service_.miniport.store(nullptr);
        leave();
    }

private:
    struct MiniportService final : IServiceSink {
        LONG QueryInterface(REFIID iid, PVOID* object) override {
            if (!object) return STATUS_INVALID_PARAMETER;
            if (iid == IID_IUnknown || iid == IID_IServiceSink) {
                *object = static_cast<IServiceSink*>(this);
                return STATUS_SUCCESS;
            }
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        void RequestService() override {
            if (IMiniportDMus* bound = miniport.load()) bound->Service();
        }
        std::atomic<IMiniportDMus*> miniport{nullptr};
    };

    void leave() {
        if (!registered_) return;
        registered_->RemoveMember(&service_);
        registered_->Release();
        registered_ = nullptr;
    }

    MiniportService service_;
    PSERVICEGROUP registered_ = nullptr;
};

template <typename PortInterface, typename MiniportInterface, const IID& PortIid, const IID& MiniportIid>
class Port final : public PortOperations<PortInterface>, public IPortInternal, public km::PoolObject {
public:
    LONG QueryInterface(REFIID iid, PVOID* object) override {
        if (iid == IID_IUnknown || iid == IID_IPort || iid == PortIid) {
            *object = static_cast<PortInterface*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        if (iid == IID_IPortInternal) {
            *object = static_cast<IPortInternal*>(this);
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

    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                  PRESOURCELIST resourceList) override {
        if (miniport_) return STATUS_INVALID_DEVICE_STATE;
        if (!unknownMiniport) return STATUS_INVALID_PARAMETER;
        MiniportInterface* miniport = nullptr;
        NTSTATUS status = unknownMiniport->QueryInterface(MiniportIid, reinterpret_cast<PVOID*>(&miniport));
        if (!NT_SUCCESS(status)) return status;
        if constexpr (requires { miniport->Init(unknownAdapter, resourceList, this, nullptr); }) {
            PSERVICEGROUP group = nullptr;
            status = miniport->Init(unknownAdapter, resourceList, this, &group);
            serviceGroup_ = group;  // the DirectMusic miniport's group, held for the port's life
        } else {
            status = miniport->Init(unknownAdapter, resourceList, this);
        }
        if (!NT_SUCCESS(status)) {
            if constexpr (kServesMiniport) this->unbind();
            if (serviceGroup_) serviceGroup_->Release();
            serviceGroup_ = nullptr;
            miniport->Release();
            return status;
        }
        miniport_ = miniport;
        if constexpr (kServesMiniport) this->bind(miniport);
        return STATUS_SUCCESS;
    }

    PMINIPORT Miniport() override { return miniport_; }

private:
    ~Port() {
        if constexpr (kServesMiniport) this->unbind();
        if (serviceGroup_) serviceGroup_->Release();
        if (miniport_) miniport_->Release();
    }

    static constexpr bool kServesMiniport = std::is_same_v<PortInterface, IPortDMus>;

    std::atomic<LONG> references_{1};
    MiniportInterface* miniport_ = nullptr;
    PSERVICEGROUP serviceGroup_ = nullptr;
};

using TopologyPort = Port<IPortTopology, IMiniportTopology, IID_IPortTopology, IID_IMiniportTopology>;
using WaveCyclicPort = Port<IPortWaveCyclic, IMiniportWaveCyclic, IID_IPortWaveCyclic, IID_IMiniportWaveCyclic>;
using DMusPort = Port<IPortDMus, IMiniportDMus, IID_IPortDMus, IID_IMiniportDMus>;

template <typename P>
NTSTATUS make(PPORT* outPort) {
    auto* port = new (NonPagedPool, kPortTag) P;
    if (!port) return STATUS_INSUFFICIENT_RESOURCES;
    *outPort = port;
    return STATUS_SUCCESS;
}

}  // namespace

}  // namespace pc

NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId) {
    if (!outPort) return STATUS_INVALID_PARAMETER;
    *outPort = nullptr;
    if (classId == CLSID_PortTopology) return pc::make<pc::TopologyPort>(outPort);
    if (classId == CLSID_PortWaveCyclic) return pc::make<pc::WaveCyclicPort>(outPort);
    if (classId == CLSID_PortDMus) return pc::make<pc::DMusPort>(outPort);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PcNewMiniport(PMINIPORT* outMiniport, REFCLSID) {
    // The library's own miniports (for standard hardware) are not offered here.
    if (outMiniport) *outMiniport = nullptr;
    return STATUS_INVALID_PARAMETER;
}
