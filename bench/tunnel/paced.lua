-- wrk script: each connection waits 5 ms after every response before its next request, so the
-- load offered to the tunnel is about the same whatever its speed, and builds compare at the
-- same request rate rather than each at its own maximum.
function delay()
  return 5
end
