// The platform's WIA device manager as a TImageryIO holds it: created with the object, registered
// for three device events, released with it. No device is enumerated or read here.
#pragma once
#include <windows.h>
#include <wia.h>

#include <cstdint>
#include <functional>

class TImageryIO;
class TIEWia;

// Receives the device manager's events for one TIEWia. The manager may hold it longer than the
// TIEWia lives: the TIEWia's end clears the Owner of every callback made for it, so a late event
// touches nothing.
class TWiaEventCallBack : public IWiaEventCallback {
 public:
  explicit TWiaEventCallBack(TIEWia* owner);
  virtual ~TWiaEventCallBack();
  TWiaEventCallBack(const TWiaEventCallBack&) = delete;
  TWiaEventCallBack& operator=(const TWiaEventCallBack&) = delete;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // Tree updated, item created and item deleted set the owner's last event kind (1, 2, 3) and fire
  // its OnDeviceEvent; any other event changes nothing. Always S_OK: an exception of the handler stays
  // on this side of the platform's call.
  HRESULT STDMETHODCALLTYPE ImageEventCallback(const GUID* eventGUID, BSTR eventDescription, BSTR deviceID,
                                               BSTR deviceDescription, DWORD deviceType, BSTR fullItemName,
                                               ULONG* eventType, ULONG reserved) override;
  TIEWia* Owner;

 private:
  friend class TIEWia;
  LONG refs_ = 1;
  // the callbacks made for one TIEWia, linked without allocating (see TIEWia::Callbacks_)
  TIEWia* listedIn_ = nullptr;
  TWiaEventCallBack* prev_ = nullptr;
  TWiaEventCallBack* next_ = nullptr;
};

class TIEWia {
 public:
  explicit TIEWia(TImageryIO* owner);
  ~TIEWia();  // ends the registrations, then leaves its callbacks without an owner, then releases the manager
  TIEWia(const TIEWia&) = delete;
  TIEWia& operator=(const TIEWia&) = delete;

  TImageryIO* Owner;
  IWiaDevMgr* DeviceManager() const { return DevMgr_; }
  uint8_t LastEventKind = 0;  // 1 tree updated, 2 item created, 3 item deleted
  std::function<void(TIEWia* sender)> OnDeviceEvent;
  // A transfer's progress (percentage); False stops it. TImageryIO::GetWia sets it to the component's
  // WiaProgress.
  std::function<bool(int percentage)> OnProgress;

 private:
  bool OleInitialized_ = false;
  IWiaDevMgr* DevMgr_ = nullptr;
  IUnknown* Registrations_[3] = {};  // item created, item deleted, tree updated
  friend class TWiaEventCallBack;
  TWiaEventCallBack* Callbacks_ = nullptr;  // every callback alive that was made for this object
};
