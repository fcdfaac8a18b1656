"""Lines of code of the new user's tasks, vantorix + vantorix.las beside laspy + lazrs.

    python benchmarks/user_tasks/count_lines.py

Each task is a small whole script on each side (vantorix_las/, laspy_lazrs/),
doing the same work; a line counts unless it is blank or only a comment.
"""

import pathlib

HERE = pathlib.Path(__file__).resolve().parent
SIDES = ("vantorix_las", "laspy_lazrs")
TASKS = {
    "named_fields": "named fields",
    "seek": "a seek",
    "write_numpy": "writing from numpy",
    "big_file": "one big file on every core",
    "folder_cluster": "a folder on a cluster",
    "cut_file": "a cut file",
}


def code_lines(path: pathlib.Path) -> int:
    return sum(
        1
        for line in path.read_text().splitlines()
        if line.strip() and not line.lstrip().startswith("#")
    )


def main() -> None:
    print(f"{'task':<30}{'vantorix + vantorix.las':>25}{'laspy + lazrs':>15}")
    for name, label in TASKS.items():
        counts = [code_lines(HERE / side / f"{name}.py") for side in SIDES]
        print(f"{label:<30}{counts[0]:>25}{counts[1]:>15}")


if __name__ == "__main__":
    main()
