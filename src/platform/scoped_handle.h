// Owns one platform handle and closes it when it goes out of scope. Guards declared in the order
// the handles are opened close them in reverse: a service before the manager it came from.
#ifndef KIVSTOP_PLATFORM_SCOPED_HANDLE_H_
#define KIVSTOP_PLATFORM_SCOPED_HANDLE_H_

namespace platform {

template <typename Handle, void (*Close)(Handle)>
class ScopedHandle {
 public:
  explicit ScopedHandle(Handle handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ != nullptr) Close(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  Handle handle_;
};

}  // namespace platform

#endif  // KIVSTOP_PLATFORM_SCOPED_HANDLE_H_
