// The benchmark pages' clock for calls shorter than WebKit's one-millisecond clock step (benchlib.py copies this
// file into every page folder).
//
// WebKit gives performance.now() in whole milliseconds here, coarser than one round trip, so a plain difference
// of two readings is mostly 0 or 1. Each call is therefore timed against the clock's edges, which are exact
// (WebKit floors the time): after an edge the page spins a random part of a step and starts the call; after the
// call it spins up to the next edge, then one whole step, whose spin count gives the spin rate of that moment (it
// drifts as the JIT and the processor speed up). The start is random in the step so that nothing which ticks with
// the clock lines up with every call.
window.benchClock = (() => {
  'use strict';
  // One loop for every spin, so every spin costs the same: it stops at the next edge or after `limit` spins.
  const spin = (limit) => {
    const from = performance.now();
    let spins = 0;
    let now = from;
    while (now === from && spins < limit) {
      now = performance.now();
      spins++;
    }
    return { edge: now, step: now - from, spins };
  };
  let spinsPerStep = 1;
  // `call` answers an object; it comes back with `ms` set to the call's time.
  const timed = async (call) => {
    const edge = spin(Infinity).edge;
    const lead = spin(Math.floor(Math.random() * spinsPerStep));
    const outcome = await call();
    const end = spin(Infinity);
    const whole = spin(Infinity);
    spinsPerStep = whole.spins;
    const msPerSpin = whole.step / whole.spins;
    const start = lead.step > 0 ? lead.edge : edge + lead.spins * msPerSpin;
    outcome.ms = end.edge - end.spins * msPerSpin - start;
    return outcome;
  };
  return { spin, timed, get spinsPerStep() { return spinsPerStep; } };
})();
