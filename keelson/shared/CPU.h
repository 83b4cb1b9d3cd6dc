#pragma once
// A process-wide CPU-usage object that nothing asks: usage() answers 0.0
// without measuring anything. Thread-safe.
class CPU {
 public:
  static CPU& sharedCPU();
  CPU(const CPU&) = delete;
  CPU& operator=(const CPU&) = delete;

  double usage() const { return 0.0; }

 private:
  CPU() = default;
};
