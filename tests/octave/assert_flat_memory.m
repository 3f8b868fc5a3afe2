function assert_flat_memory(call, expected, count, bound_kb, what)
  % Fails unless a second block of COUNT calls of CALL() raises the resident memory (VmRSS)
  % by at most BOUND_KB, after a warm-up block of the same calls. Every call must end as
  % EXPECTED says: "" returns, any other text raises an error with exactly that message,
  % true raises an error whatever its message. Anything the calls print is swallowed.
  % The warm-up block, and one reading of the resident size before the measured block: the
  % first fileread/regexp of the reading itself leaves a few hundred KB behind.
  resident_kb();
  run_block(call, expected, count, what);
  before = resident_kb();
  run_block(call, expected, count, what);
  grown = resident_kb() - before;
  if (grown > bound_kb)
    error("%s: resident memory grew by %d KB over %d calls (bound %d KB)", what, grown, count,
          bound_kb);
  end
end

function run_block(call, expected, count, what)
  any_error = islogical(expected) && expected;
  for k = 1:count
    failed = false;
    got = "";
    try
      evalc("call();");
    catch err
      failed = true;
      got = err.message;
    end
    if (any_error)
      ok = failed;
    else
      ok = failed == ! isempty(expected) && strcmp(got, expected);
    end
    if (! ok)
      if (failed)
        error("%s: call %d raised '%s', expected %s", what, k, got, describe(expected));
      else
        error("%s: call %d returned, expected %s", what, k, describe(expected));
      end
    end
  end
end

function text = describe(expected)
  if (islogical(expected))
    text = "an error";
  elseif (isempty(expected))
    text = "no error";
  else
    text = sprintf("'%s'", expected);
  end
end
