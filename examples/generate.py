"""Continues prompts with a model that examples/train_text.py or examples/train_fortunes.py saved.

    .venv/bin/python3 examples/generate.py book-run "It was" "The"      # greedy
    .venv/bin/python3 examples/generate.py fortunes-run "Q: What" --temperature 0.8

It reads DIR/model.json for the model's sizes, the special token ids and the names of the
tokenizer and weights files, so it runs in a new process and from any working directory. Each
prompt is continued until the end-of-sequence token, the model's length or --max-new-tokens;
greedily by default, sampled at --temperature when one is given (the sampler is seeded afresh
on every call, so the same prompt gives the same continuation).
"""

from kit import startup

# Before the other imports, so that it holds while they load too.
startup.begin("interrupted")

import argparse

import _zoruvero as z

from kit import arguments, files
from kit.progress import continuation


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", metavar="DIR", help="the --out folder of a training run")
    parser.add_argument("prompts", nargs="+", metavar="PROMPT", type=arguments.utf8_text,
                        help="texts to continue")
    parser.add_argument("--temperature", type=arguments.temperature, default=0.0,
                        help="sample at this temperature (default: 0, greedy)")
    parser.add_argument("--max-new-tokens", type=arguments.at_least(0), default=40,
                        help="at most this many tokens per prompt (default: 40)")
    return parser.parse_args()


def main():
    args = parse_args()
    info, tokenizer, model = files.load(args.folder)
    settings = z.GenerationConfig()
    # No continuation goes past the model's length, so a larger count changes nothing.
    settings.max_new_tokens = min(args.max_new_tokens, model.max_seq_len())
    settings.temperature = args.temperature
    settings.eos_token_id = info["special_ids"]["eos"]
    for prompt in args.prompts:
        print(continuation(model, tokenizer, prompt, settings), flush=True)


if __name__ == "__main__":
    main()
