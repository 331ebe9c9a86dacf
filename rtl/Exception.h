#pragma once
// The program's exception family. Every class reports its own class name,
// which the program entry prints in front of the message when an exception
// escapes the host.

#include <cstdint>
#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}

  virtual const char* ClassName() const noexcept { return "Exception"; }
  // The message as UTF-8 text.
  const std::string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// Declares an exception class that adds nothing but its name.
#define ZB_DECLARE_EXCEPTION(Name, Base)                              \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }

// An operating-system call failed; carries the system error code.
class EOSError : public Exception {
 public:
  EOSError(uint32_t errorCode, std::string message) : Exception(std::move(message)), FErrorCode(errorCode) {}
  const char* ClassName() const noexcept override { return "EOSError"; }
  uint32_t ErrorCode() const noexcept { return FErrorCode; }

 private:
  uint32_t FErrorCode;
};

ZB_DECLARE_EXCEPTION(EJSONException, Exception);
