// The start of a child process with given standard handles, shared by the Win32 forms.
#include "platform/handles_win.hpp"

#include <algorithm>

#include "platform/argument_quoting.hpp"
#include "platform/text_win.hpp"

namespace platform::win {

namespace {

// The attribute list of an extended start-up record (the inherited-handle list).
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list_, count, 0, &size)) {
      list_ = nullptr;
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) {
      DeleteProcThreadAttributeList(list_);
    }
  }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::expected<PROCESS_INFORMATION, std::string> start_with_std_handles(
    const std::wstring& program, const std::vector<std::string>& arguments, HANDLE input,
    HANDLE output, HANDLE error) {
  // The list may name a handle once only.
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {input, output, error}) {
    if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  AttributeList attributes(1);
  if (attributes.get() == nullptr ||
      !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    return std::unexpected(error_text(GetLastError()));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = attributes.get();

  std::wstring command = to_utf16(windows_command_line(to_utf8(program), arguments));
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    return std::unexpected(error_text(GetLastError()));
  }
  return info;
}

}  // namespace platform::win
