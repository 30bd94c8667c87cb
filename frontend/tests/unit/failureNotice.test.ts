import { describe, expect, it } from "vitest";
import { failureDetail, startFailureNotice, transcriptionFailureNotice } from "../../src/recording/failureNotice";

// What whisper-cli writes to its standard error when a damaged model makes it abort: its
// progress first, the cause last. The detail keeps the last lines that fit.
const modelLoad = [
  "whisper_init_from_file_with_params_no_state: loading model from '/opt/quilm/resources/whisper/models/ggml-tiny.en-q5_0.bin'",
  "whisper_init_with_params_no_state: use gpu    = 1",
  "whisper_init_with_params_no_state: flash attn = 0",
  "whisper_model_load: loading model",
  "whisper_model_load: n_vocab       = 51864",
  "whisper_model_load: n_audio_ctx   = 1500",
];
const abort = ["terminate called after throwing an instance of 'std::out_of_range'", "  what():  map::at"];
const signal = "killed by signal 6 (SIGABRT): ";

describe("failureDetail", () => {
  it.each<[string, string, string]>([
    ["a short text stays as it is", "exit code 1\nbad file", "exit code 1\nbad file"],
    ["exactly 200 characters stay", "x".repeat(200), "x".repeat(200)],
    ["one long line keeps its start", "y".repeat(250), `${"y".repeat(200)}…`],
    [
      "the cause after a long progress log, how it ended in front",
      signal + [...modelLoad, ...abort].join("\n") + "\n",
      `${signal}… whisper_model_load: n_vocab       = 51864 whisper_model_load: n_audio_ctx   = 1500 ` +
        "terminate called after throwing an instance of 'std::out_of_range' what():  map::at",
    ],
    [
      "CR LF and blank lines between the lines",
      ["first line ".repeat(20), "", "the last line says what went wrong"].join("\r\n"),
      "… the last line says what went wrong",
    ],
    [
      "the last lines that fit, not one more",
      [..."abcdefgh"].map((c) => c.repeat(60)).join("\n"),
      `… ${"f".repeat(60)} ${"g".repeat(60)} ${"h".repeat(60)}`,
    ],
    [
      "a last line too long for the bound keeps its start",
      `${signal}progress\n${"z".repeat(300)}`,
      `${signal}… ${"z".repeat(200 - signal.length - 2)}…`,
    ],
    ["a cut never splits a character", "😀".repeat(250), `${"😀".repeat(200)}…`],
  ])("%s", (_what, text, detail) => {
    expect(failureDetail(text)).toBe(detail);
    expect(Array.from(failureDetail(text)).length).toBeLessThanOrEqual(201);
  });
});

describe("transcriptionFailureNotice", () => {
  it("names the cause of a recogniser that aborted", () => {
    const error = `Whisper transcription failed: ${signal}${[...modelLoad, ...abort].join("\n")}\n`;
    expect(transcriptionFailureNotice(error).body).toBe(
      `The speech recogniser failed (${signal}… whisper_model_load: n_vocab       = 51864 ` +
        "whisper_model_load: n_audio_ctx   = 1500 terminate called after throwing an instance of " +
        "'std::out_of_range' what():  map::at), so nothing was pasted. Try again; if it keeps " +
        "failing, check the recogniser and its model.",
    );
  });
});

describe("a failure text that ends in a line break", () => {
  // A recogniser's standard error ends with its last line's break; the notice's sentence
  // goes on right after the closing parenthesis.
  it.each<[string, string, string]>([
    [
      "recogniser failure",
      "Whisper transcription failed: exit code 1: simulated failure\n",
      "The speech recogniser failed (exit code 1: simulated failure), so nothing was pasted. " +
        "Try again; if it keeps failing, check the recogniser and its model.",
    ],
    [
      "recogniser that could not run, CR LF and blanks around",
      "Failed to run whisper: \r\n no such file \r\n",
      "The speech recogniser failed (no such file), so nothing was pasted. " +
        "Try again; if it keeps failing, check the recogniser and its model.",
    ],
    ["any other failure", "disk full\n", "Your dictation was lost (disk full). Try again."],
  ])("%s", (_what, error, body) => {
    expect(transcriptionFailureNotice(error).body).toBe(body);
  });

  it("a start failure", async () => {
    expect((await startFailureNotice("device busy\n")).body).toBe(
      "Recording could not start: device busy. Check your microphone, then try again.",
    );
  });
});
