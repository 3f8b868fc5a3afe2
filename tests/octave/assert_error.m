function assert_error(call, identifier, message, what)
  % Fails unless CALL() raises an error with IDENTIFIER (and, if MESSAGE is given, exactly
  % that message). Anything the call prints is swallowed.
  if (nargin < 4)
    what = message;
    message = [];
  end
  raised = [];
  try
    evalc("call();");
  catch err
    raised = err;
  end
  if (isempty(raised))
    error("%s: no error raised, expected '%s'", what, identifier);
  end
  if (! strcmp(raised.identifier, identifier))
    error("%s: error identifier '%s' (%s), expected '%s'", what, raised.identifier,
          raised.message, identifier);
  end
  if (! isempty(message) && ! strcmp(raised.message, message))
    error("%s: error message '%s', expected '%s'", what, raised.message, message);
  end
end
