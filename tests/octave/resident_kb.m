function kb = resident_kb()
  % The resident memory of this process (VmRSS) in KB.
  status = fileread("/proc/self/status");
  kb = str2double(regexp(status, "VmRSS:\\s*(\\d+)", "tokens", "once"){1});
end
